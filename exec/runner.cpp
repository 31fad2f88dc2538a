#include "exec/runner.h"

#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "exec/command_line.h"
#include "exec/spawn.h"
#include "exec/ssh_master.h"

namespace lumivex {

namespace {

// Runs one child: `script` under a local /bin/sh when `local`, else ssh with
// `ssh_args`, handing each piece of output to `sink` when one is given.
ScriptOutput run_child(bool local, const std::string& script, const std::vector<std::string>& ssh_args,
                       uint64_t limit_seconds, const OutputPiece* sink) {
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
    request.args = ssh_args;
  }

  Result<SpawnedProcess> process = spawn_process(request);
  if (!process) {
    return {std::string("Unable to start ") + (local ? "local command" : "SSH") + ": " + process.error(), -1,
            RunEnd::FailedToStart};
  }
  ProcessOutcome outcome = run_process(std::move(*process), limit_seconds, sink);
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

// A run of ShellRunner: local runs start /bin/sh; remote runs go through the
// SSH connection layer, which may share one connection between runs.
ScriptOutput run_with_sink(const Server& server, const std::string& script, uint64_t limit_seconds,
                           const OutputPiece* sink) {
  if (server.is_local()) return run_child(true, script, {}, limit_seconds, sink);
  return run_remote_script(server, script, limit_seconds,
                           [sink](const std::vector<std::string>& args, uint64_t limit) {
                             return run_child(false, std::string(), args, limit, sink);
                           });
}

}  // namespace

ScriptOutput ShellRunner::run(const Server& server, const std::string& script, uint64_t limit_seconds) {
  return run_with_sink(server, script, limit_seconds, nullptr);
}

ScriptOutput ShellRunner::run_streaming(const Server& server, const std::string& script, uint64_t limit_seconds,
                                        const OutputSink& sink) {
  return run_with_sink(server, script, limit_seconds, sink ? &sink : nullptr);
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
