// The script that lists a server's containers (running or not) with their
// names, states, images, published host ports, mounts, command lines and
// Docker's status texts, and, when asked, the images. It reads Docker's API
// through the engine's socket where it can (docker/engine_api.h) and uses
// the docker CLI where it cannot. Read its output with inventory_from_run
// (docker/inventory.h).
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumivex {

// The script that prints the inventory. Without docker it prints
// "__NO_DOCKER__" and exits with 3; when Docker refuses to list containers
// (daemon down, no permission) it exits with 4 after Docker's own message.
// Otherwise: Docker's inspect answer of each container it inspects, one JSON
// object to a line (through the API each followed by its "__API__ CODE"
// line); then the "__STATUS__" marker line; then "__LISTED__ api" and the
// JSON array of Docker's API listing every container, or "__LISTED__ cli"
// and one "id state name|status" line per container from `docker ps`. Every
// text is JSON-encoded by Docker, so no byte of a path or argument can be
// taken for a separator.
extern const char* const INVENTORY_SCRIPT;

// At most this many ids go into inventory_script's text, which travels as one
// command-line word (Linux takes up to 128 KiB in one).
inline constexpr size_t kMaxKnownIds = 1000;

// At most this many containers are inspected through the API in one run,
// whose answers are whole records; more go through the CLI, whose template
// prints only the keys the reader needs.
inline constexpr size_t kMaxApiInspects = 100;

// The time limit, in seconds, for a run of INVENTORY_SCRIPT.
inline constexpr uint64_t kInventoryLimitSeconds = 30;

// Which containers a reading needs the whole details of. Running: a stopped
// container is read from the API's list alone (its name, state, status,
// image and mounts; the list gives no port bindings of a stopped container
// and no command line), which is all that tells which folder it holds; where
// the API cannot be called every container is inspected all the same.
enum class DetailsOf { All, Running };

// INVENTORY_SCRIPT told which containers the caller holds the details of
// (full ids; anything else is left out): it inspects only the others (with
// DetailsOf::Running, only the running others). Read its output with those
// details and the same `details` (inventory_from_run). With `with_images` it
// also lists Docker's images (read with images_of). With no ids, no images
// and all details it is INVENTORY_SCRIPT itself.
std::string inventory_script(const std::vector<std::string>& known_ids, bool with_images = false,
                             DetailsOf details = DetailsOf::All);

}  // namespace lumivex
