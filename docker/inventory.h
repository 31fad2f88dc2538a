// The reading of a server's container inventory: the parser that turns the
// output of the inventory script (docker/inventory_script.h) into container
// records (docker/container_info.h), merging Docker's list of what exists
// with the details of each container, and inventory_from_run, which turns
// every way a run can fail into one InventoryFailure. Every answer of
// Docker's is read with the JSON library (docker/engine_api.h).
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "docker/container_info.h"
#include "docker/inventory_script.h"
#include "exec/runner.h"

namespace lumivex {

// The error text for a server without the docker command.
inline constexpr const char* kNoDockerMessage = "Docker is not available on this machine.";

// The containers listed in `output`, running ones first, each group by name
// in byte order. Fails with kNoDockerMessage when a line of the output reads
// "__NO_DOCKER__"; any other text gives a list, possibly empty. Lines that are
// not a container's inspect answer (Docker's warnings, a container removed
// while it was listed) are skipped. This only parses: whether the run that
// printed `output` succeeded is read_inventory's concern.
Result<std::vector<ContainerInfo>> parse_inventory(std::string_view output);

// What the caller already holds of containers, by full id: the image, port
// bindings, mounts and command of each (its name, state and status are read
// anew every time).
using ContainerDetails = std::unordered_map<std::string, ContainerInfo>;

// The containers of an output, in parse_inventory's order, with their ids
// (empty when the output does not name them).
struct ParsedInventory {
  std::vector<ContainerInfo> containers;
  std::vector<std::string> ids;
};

// parse_inventory, also for an output with a list of what exists (after
// "__LISTED__ api" or "__LISTED__ cli"): then the list decides which
// containers there are and their names, running flags and statuses, and the
// rest comes from the output's inspect answers or from `known` (may be
// null); a listed container found in neither is left out, except that with
// DetailsOf::Running (the script inspected running containers only) the
// API's list gives its image and mounts (container_from_list) and its id is
// left "", so that it is not held.
Result<ParsedInventory> parse_inventory_with(std::string_view output, const ContainerDetails* known,
                                             DetailsOf needed = DetailsOf::All);

// The image list that an inventory script run `with_images` printed after
// its "__IMAGES__ STATUS" line, or nothing when it printed none or the
// listing failed (STATUS not 0): the API's JSON array or `docker images`
// lines, for parse_image_list.
std::optional<std::string> images_of(const ScriptOutput& run);

// Why a server's inventory could not be read.
struct InventoryFailure {
  bool no_docker = false;  // the server has no docker command
  std::string reason;      // Docker's own message, or the runner's; kNoDockerMessage without docker
  // NoDocker; TimedOut or SshFailed when the run did; DockerRefused when
  // Docker answered with an error; Failed for output that does not read.
  ErrorCode code = ErrorCode::Failed;

  // The one text every caller shows: kNoDockerMessage, or
  // "Failed to discover containers: {reason}".
  std::string message() const;
  // That text with its kind.
  Error error() const { return fail(code, message()); }
};

// A server's containers as parse_inventory orders them, or why they could not
// be read (then `containers` is empty).
struct Inventory {
  std::vector<ContainerInfo> containers;
  // Each container's full id, or "" when the output did not name it or its
  // details came from the list alone.
  std::vector<std::string> ids;
  std::optional<InventoryFailure> failure;

  explicit operator bool() const { return !failure; }
};

// The inventory a finished run of the inventory script reports (a run of its
// own, or its part of a joined run, exec/script_batch.h). Only a run that
// exited with status 0 and printed the "__STATUS__" marker lists containers;
// a marker line "__NO_DOCKER__" means the server has no docker;
// a time-out, a broken connection, a refusing Docker or a run cut short fails
// with the run's trimmed output as the reason. Docker answering with an error
// is never read as "no containers".
Inventory inventory_from_run(const ScriptOutput& run, const ContainerDetails* known = nullptr,
                             DetailsOf needed = DetailsOf::All);

}  // namespace lumivex
