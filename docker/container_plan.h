// The plan of a new vLLM container: a container name no container on the
// server uses yet and a free host port from the configured range (the
// command line itself is made in launch_plan.h). Also the check every container name from the page must
// pass before it enters a Docker command.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "docker/inventory.h"
#include "settings/settings.h"

namespace lumivex {

// Lists the server's listening TCP sockets; each fallback runs only when the
// command before it fails. Run with a limit of 15 seconds.
inline constexpr const char* LISTENING_PORTS_SCRIPT =
    "ss -ltn 2>/dev/null || netstat -ltn 2>/dev/null || netstat -an 2>/dev/null";

// The longest container name this program plans or accepts.
inline constexpr size_t kMaxContainerName = 128;

// Returns true when `name` is a whole Docker container name: a letter or digit,
// then up to 127 letters, digits, underscores, dots or dashes.
bool is_valid_container_name(const std::string& name);

// Returns the name for a new container serving `folder`: its lower-cased slug,
// or "model" when nothing is left, with "-2", "-3"... added while a container
// in `containers` (running or not) already has that name. A slug too long for
// the name with its suffix is cut, so every name returned passes
// is_valid_container_name.
std::string container_name_for(const std::string& folder, const std::vector<ContainerInfo>& containers);

// Returns the port numbers found on the LISTEN lines of LISTENING_PORTS_SCRIPT's output.
std::set<uint16_t> parse_listening_ports(const std::string& output);

// Returns the first port of [start, end] that neither listens nor is published
// by any container. Error: "No available host port found."
Result<uint16_t> pick_host_port(uint16_t start, uint16_t end, const std::set<uint16_t>& listening,
                                const std::vector<ContainerInfo>& containers);

}  // namespace lumivex
