// The container inventory of a server: the fixed script that lists every
// container (running or not) with its name, state, image, published host
// ports, mounts and command line, followed by Docker's status texts, and the
// parser that turns the script's output into ContainerInfo records.
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace lumivex {

// The script that prints the inventory. Run it with run_script and a limit of
// 30 seconds. Without docker it prints "__NO_DOCKER__" and exits with 3;
// otherwise one inspect line per container, the "__STATUS__" marker, and one
// "name|status" line per container.
extern const char* const INVENTORY_SCRIPT;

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
// in byte order. Fails with kNoDockerMessage when the output holds
// "__NO_DOCKER__" anywhere; any other text (even a failed run's message)
// gives a list, possibly empty. Malformed lines are skipped.
Result<std::vector<ContainerInfo>> parse_inventory(const std::string& output);

// The value of the first --served-model-name option in a command's
// arguments ("--served-model-name NAME" or "--served-model-name=NAME"), or
// nothing when the arguments have none.
std::optional<std::string> served_model_name(const std::vector<std::string>& args);

}  // namespace lumivex
