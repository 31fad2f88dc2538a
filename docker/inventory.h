// The container inventory of a server: the script that lists every
// container (running or not) with its name, state, image, published host
// ports, mounts and command line and Docker's status texts (and, when asked,
// the images), and the parser that turns the script's output into
// ContainerInfo records; the details of containers already seen, kept per
// server; read_inventory, which runs the script and turns every way the run
// can fail into one InventoryFailure; and the scripts that start, stop,
// restart and remove a container. Each reads or calls Docker's API through
// the engine's socket where it can, and uses the docker CLI where it cannot.
//
// Safe from any thread: the parsers are pure functions of their input, each
// read_inventory call owns its run, and KnownContainers locks itself.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "exec/runner.h"
#include "settings/settings.h"

namespace lumivex {

// The script that prints the inventory. Without docker it prints
// "__NO_DOCKER__" and exits with 3; when Docker refuses to list containers
// (daemon down, no permission) it exits with 4 after Docker's own message.
// Otherwise: for each container it inspects, a line with its full id and one
// JSON array; then the "__STATUS__" marker line; then "__LISTED__ api" and
// the JSON array of Docker's API listing every container, or "__LISTED__
// cli" and one "id state name|status" line per container from `docker ps`.
// Each inspect array holds the name, the running flag, the image, the port
// bindings as Docker stores them, the mounts as [source, destination] pairs
// and the command; every text in it is JSON-encoded by Docker, so no byte of
// a path or argument can be taken for a separator. Read it with
// read_inventory or inventory_from_run.
extern const char* const INVENTORY_SCRIPT;

// Shell functions for the start of a script: `docker_api PATH...` prints the
// answers of Docker's API to a GET of each PATH ("/images/json"), one to a
// line, read through the engine's socket with curl; `docker_api_do METHOD
// PATH` sends one request and succeeds when Docker answers 2xx or 304. Both
// fail where that is not possible or the engine refuses; the caller then
// uses the docker CLI, which says why in Docker's words.
extern const char* const DOCKER_API_FUNCTION;

// The image list that an inventory_script run `with_images` printed after
// its "__IMAGES__ STATUS" line, or nothing when it printed none or the
// listing failed (STATUS not 0): the API's JSON array or `docker images`
// lines, for parse_image_list.
std::optional<std::string> images_of(const ScriptOutput& run);

// What container_action_script does to a container.
enum class ContainerVerb { Start, Stop, Restart, Remove, ForceRemove };

// Starts, stops, restarts or removes the container `name` (which must pass
// is_valid_container_name): through Docker's API where it can be called
// (DOCKER_API_FUNCTION), and where it cannot or the engine refuses, with the
// docker CLI, which then does it or says why in Docker's words.
std::string container_action_script(ContainerVerb verb, const std::string& name);

// Whether `text` is a container's full id: 64 lowercase hexadecimal digits.
bool is_container_id(std::string_view text);

// INVENTORY_SCRIPT told which containers the caller holds the details of
// (full ids; anything else is left out): it inspects only the others. Read
// its output with those details (inventory_from_run's `known`). With
// `with_images` it also lists Docker's images (read with images_of). With
// no ids and no images it is INVENTORY_SCRIPT itself.
std::string inventory_script(const std::vector<std::string>& known_ids, bool with_images = false);

// At most this many ids go into inventory_script's text, which travels as one
// command-line word (Linux takes up to 128 KiB in one).
inline constexpr size_t kMaxKnownIds = 1000;

// The time limit, in seconds, for a run of INVENTORY_SCRIPT.
inline constexpr uint64_t kInventoryLimitSeconds = 30;

// The error text for a server without the docker command.
inline constexpr const char* kNoDockerMessage = "Docker is not available on this machine.";

// One container of a server, as the inventory reports it.
struct ContainerInfo {
  std::string name;      // without Docker's leading "/"
  bool running = false;  // Docker's running flag read exactly "true"
  std::string status;    // Docker's status text ("Up 2 hours"), or "" when none named it
  std::string image;     // as Docker prints it, untrimmed
  std::vector<uint16_t> hostPorts;                          // published host ports, in order, duplicates kept
  std::vector<std::pair<std::string, std::string>> mounts;  // [source, destination]
  std::optional<std::string> servedModelName;               // from the --served-model-name option

  bool operator==(const ContainerInfo&) const = default;
};

// The container as the page sees it: keys name, running, status, image,
// hostPorts, mounts, servedModelName, in that order.
Json to_json(const ContainerInfo& container);

// The containers listed in `output`, running ones first, each group by name
// in byte order. Fails with kNoDockerMessage when a line of the output reads
// "__NO_DOCKER__"; any other text gives a list, possibly empty. Lines that are
// not a container's JSON array (Docker's warnings, a container removed while
// it was listed) are skipped. This only parses: whether the run that printed
// `output` succeeded is read_inventory's concern.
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
// rest comes from the output's inspect lines or from `known` (may be null);
// a listed container found in neither is left out.
Result<ParsedInventory> parse_inventory_with(std::string_view output, const ContainerDetails* known);

// inventory_script for the ids of `known`.
std::string inventory_script(const ContainerDetails& known, bool with_images = false);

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
  std::vector<std::string> ids;  // each container's full id, or "" when the output did not name it
  std::optional<InventoryFailure> failure;

  explicit operator bool() const { return !failure; }
};

// The inventory a finished run of INVENTORY_SCRIPT reports (a run of its
// own, or its part of a joined run, exec/script_batch.h). Only a run that
// exited with status 0 and printed the "__STATUS__" marker lists containers;
// a marker line "__NO_DOCKER__" means the server has no docker;
// a time-out, a broken connection, a refusing Docker or a run cut short fails
// with the run's trimmed output as the reason. Docker answering with an error
// is never read as "no containers".
Inventory inventory_from_run(const ScriptOutput& run, const ContainerDetails* known = nullptr);

// What each server's last inventory read, by full container id, so that the
// next inventory inspects only containers it has not seen: a container's
// image, port bindings, mounts and command never change. At most
// kMaxKnownIds per server. Thread-safe.
class KnownContainers {
 public:
  ContainerDetails details(const std::string& server_id) const;
  // Keeps the containers of a successful inventory that carry their id, in
  // place of what was kept before.
  void remember(const std::string& server_id, const Inventory& inventory);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ContainerDetails> known_;
};

// One inventory of a server read with what `known` holds of it: the script
// to run (alone, or joined with other scripts), and the reading of its
// output, which is then kept in `known`.
class HeldInventory {
 public:
  HeldInventory(KnownContainers& known, std::string server_id, bool with_images = false);
  const std::string& script() const { return script_; }
  Inventory read(const ScriptOutput& run);

 private:
  KnownContainers& known_;
  std::string server_id_;
  ContainerDetails details_;
  std::string script_;
};

// Runs INVENTORY_SCRIPT on `server` through `runner` (limit
// kInventoryLimitSeconds) and reads it with inventory_from_run. With
// `known`, the script is told the containers held there, whose details come
// from it, and what the run read is kept in it. Commands that read more in
// the same run join the script with their other scripts and read their part
// with inventory_from_run.
Inventory read_inventory(Runner& runner, const Server& server, KnownContainers* known = nullptr);

// The value of the first --served-model-name option in a command's
// arguments ("--served-model-name NAME" or "--served-model-name=NAME"), or
// nothing when the arguments have none.
std::optional<std::string> served_model_name(const std::vector<std::string>& args);

}  // namespace lumivex
