#include "exec/runner.h"

#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "exec/command_line.h"
#include "exec/spawn.h"

namespace lumivex {

ScriptOutput ShellRunner::run(const Server& server, const std::string& script, uint64_t limit_seconds) {
  const bool local = server.is_local();
  SpawnRequest request;
  request.capture_output = true;
  if (local) {
    request.program = "/bin/sh";
    request.args = {"-c", script};
    const char* inherited = std::getenv("PATH");
    request.environment = {
        {"PATH", compose_local_path(inherited ? std::optional<std::string>(inherited) : std::nullopt)}};
  } else {
    request.program = "ssh";
    request.search_path = true;
    request.args = ssh_arguments(server, script);
  }

  Result<SpawnedProcess> process = spawn_process(request);
  if (!process) {
    return {std::string("Unable to start ") + (local ? "local command" : "SSH") + ": " + process.error(), -1,
            RunEnd::FailedToStart};
  }
  ProcessOutcome outcome = run_process(std::move(*process), limit_seconds, nullptr);
  switch (outcome.end) {
    case ProcessOutcome::End::Exited:
      return {merge_output(decode_utf8_lossy(outcome.out), decode_utf8_lossy(outcome.err)), outcome.exit_code,
              RunEnd::Exited};
    case ProcessOutcome::End::Signalled:
      return {merge_output(decode_utf8_lossy(outcome.out), decode_utf8_lossy(outcome.err)), -1, RunEnd::Signalled};
    case ProcessOutcome::End::TimedOut:
      return {local ? "Local command timed out" : "SSH command timed out", -1, RunEnd::TimedOut};
    case ProcessOutcome::End::IoError:
      break;
  }
  return {outcome.error, -1, RunEnd::IoError};
}

Runner& shell_runner() {
  static ShellRunner runner;
  return runner;
}

ScriptOutput run_script(const Server& server, const std::string& script, uint64_t limit_seconds) {
  return shell_runner().run(server, script, limit_seconds);
}

void kill_all_script_children() { kill_running_processes(); }

}  // namespace lumivex
