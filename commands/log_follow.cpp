/*
 * Reads a container's log through the server's runner with docker logs --timestamps.
 * read_stamped_log then turns the stamped output into the new text plus the cursor for the next
 * call.
 */
#include "commands/log_follow.h"

#include "base/text.h"
#include "commands/container_control.h"
#include "docker/container_plan.h"
#include "docker/log_cursor.h"
#include "exec/run_error.h"

namespace lumivex {

namespace {
// The time limit, in seconds, handed to runner().run for one log read.
constexpr uint64_t kLogLimitSeconds = 30;
constexpr uint32_t kMostNewLines = 5000;
}  // namespace

Result<Json> follow_logs(const AppState& state, const std::string& server_id, const std::string& name,
                         const std::string& since, std::optional<uint32_t> tail) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (!is_valid_container_name(name)) return fail(ErrorCode::InvalidArguments, "No container selected.");
  // The cursor is pasted into the script unquoted, so it must pass is_log_cursor first; the name
  // is shell-quoted below.
  if (!since.empty() && !is_log_cursor(since)) return fail(ErrorCode::InvalidArguments, "Invalid log cursor.");
  // First read: "--tail N", with N from log_line_count(tail). Later reads: "--since <cursor>
  // --tail 5000", which caps what a long gap can return.
  const std::string range = since.empty() ? "--tail " + std::to_string(log_line_count(tail))
                                          : "--since " + since + " --tail " + std::to_string(kMostNewLines);
  // 2>&1 sends stderr into the same output, so docker's own messages end up in the text or in the
  // error below.
  const std::string script = "docker logs --timestamps " + range + " " + shell_quote(name) + " 2>&1";
  ScriptOutput run = state.runner().run(*server, script, kLogLimitSeconds);
  if (!run.exited_ok()) {
    return run_error(run, "Failed to load logs. " + trim_whitespace(run.output), ErrorCode::DockerRefused);
  }
  LogChunk chunk = read_stamped_log(run.output, since);
  Json answer = Json::object();
  answer["text"] = chunk.text;
  answer["cursor"] = chunk.cursor;
  return answer;
}

}  // namespace lumivex
