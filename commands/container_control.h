// Container control and logs: start, stop, restart or remove one Docker
// container of a server by name, and read the end of its log. Every name
// must pass is_valid_container_name before it reaches a script.
//
// Thread-safety: any number of calls may run at once; nothing is locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/app_state.h"
#include "base/result.h"

namespace lumivex {

// Returns the number of log lines read for `tail`: 200 when not given,
// otherwise `tail` kept within 10..5000.
uint32_t log_line_count(std::optional<uint32_t> tail);

// Runs one of the actions start, stop, restart, remove on the container
// `name`. Returns "{word} {name}." or the error text.
Result<std::string> container_action(AppState& state, const std::string& server_id, const std::string& name,
                                     const std::string& action);

// Returns the last lines of the container's log (standard error included),
// "No logs yet." for an empty log, or the error text.
Result<std::string> container_logs(AppState& state, const std::string& server_id, const std::string& name,
                                   std::optional<uint32_t> tail);

}  // namespace lumivex
