// Following a container's log: the first read gives the last lines and a
// cursor; each later read with that cursor gives only the lines written since.
//
// Thread-safety: any number of calls may run at once; nothing is locked.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"

namespace lumivex {

// With `since` empty: the last log_line_count(tail) lines. With a cursor from
// an earlier answer: the lines written after it (at most 5000). Answers
// {text, cursor}; the text keeps the log's own bytes (colour codes too).
// Errors: the server lookup's, "No container selected.", "Invalid log
// cursor." and "Failed to load logs. {output}".
Result<Json> follow_logs(const AppState& state, const std::string& server_id, const std::string& name,
                         const std::string& since, std::optional<uint32_t> tail);

}  // namespace lumivex
