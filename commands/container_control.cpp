/*
 * Looks up a server, checks the container name, then runs a Docker script there through the
 * state's runner and turns its exit code and output into a message or an error. container_action
 * finds its verb and past-tense word in a fixed table by exact match, and container_logs builds a
 * docker logs line whose line count comes from log_line_count. Both refuse before any script runs
 * when the server lookup or the name check fails.
 */
#include "commands/container_control.h"

#include <algorithm>

#include "docker/container_action.h"
#include "docker/container_plan.h"
#include "docker/inventory.h"
#include "base/text.h"
#include "exec/run_error.h"

namespace lumivex {

namespace {

// One row of the action table: the text a caller sends, the verb handed to
// container_action_script, and the word that opens the success message.
struct Action {
  const char* action;
  ContainerVerb verb;
  const char* word;
};

constexpr Action ACTIONS[] = {
    {"start", ContainerVerb::Start, "Started"},
    {"stop", ContainerVerb::Stop, "Stopped"},
    {"restart", ContainerVerb::Restart, "Restarted"},
    {"remove", ContainerVerb::Remove, "Removed"},
};

}  // namespace

// Example: nullopt gives 200, 3 gives 10, 9000 gives 5000.
uint32_t log_line_count(std::optional<uint32_t> tail) {
  if (!tail) return 200;
  return std::clamp<uint32_t>(*tail, 10, 5000);
}

Result<std::string> container_action(AppState& state, const std::string& server_id, const std::string& name,
                                     const std::string& action) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (!is_valid_container_name(name)) return fail(ErrorCode::InvalidArguments, "No container selected.");
  // The match is exact and case-sensitive, so "Stop" leaves chosen null and is refused as "Unknown
  // action." before any script runs.
  const Action* chosen = nullptr;
  for (const Action& candidate : ACTIONS) {
    if (action == candidate.action) chosen = &candidate;
  }
  if (!chosen) return fail(ErrorCode::InvalidArguments, "Unknown action.");

  // The run gets a 120-second limit, the same way the diagnostics pass theirs in seconds.
  ScriptOutput result = state.runner().run(*server, container_action_script(chosen->verb, name), 120);
  if (result.code != 0) {
    // A non-zero exit goes to run_error with DockerRefused and a text that carries the action, the
    // exit code and the trimmed output, e.g. "Failed to stop container (exit code 1): ...".
    return run_error(result,
                     "Failed to " + action + " container (exit code " + std::to_string(result.code) +
                         "): " + trim_whitespace(result.output),
                     ErrorCode::DockerRefused);
  }
  return std::string(chosen->word) + " " + name + ".";
}

Result<std::string> container_logs(AppState& state, const std::string& server_id, const std::string& name,
                                   std::optional<uint32_t> tail) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (!is_valid_container_name(name)) return fail(ErrorCode::InvalidArguments, "No container selected.");
  // The name is shell-quoted even after validation, and 2>&1 folds the log's standard error into
  // the returned text.
  const std::string script =
      "docker logs --tail " + std::to_string(log_line_count(tail)) + " " + shell_quote(name) + " 2>&1";
  ScriptOutput result = state.runner().run(*server, script, 30);
  if (result.code != 0) {
    return run_error(result, "Failed to load logs. " + trim_whitespace(result.output), ErrorCode::DockerRefused);
  }
  // Output that is only whitespace counts as empty, but a non-empty log is returned untrimmed.
  if (trim_whitespace(result.output).empty()) return std::string("No logs yet.");
  return result.output;
}

}  // namespace lumivex
