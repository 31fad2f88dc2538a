#include "exec/shell_runner.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "exec/command_line.h"
#include "exec/spawn.h"

namespace lumivex {

namespace {

// How a run keeps its output: at most `cap` bytes, and whether past them it
// runs on keeping its latest output (a streaming run that asked for that).
struct Keeping {
  size_t cap = kDefaultOutputCap;
  bool latest = false;
};

// Runs one child: `script` under a local /bin/sh when `local`, else ssh with
// `ssh_args`, handing each piece of output to `sink` when one is given.
ScriptOutput run_child(bool local, const std::string& script, const std::vector<std::string>& ssh_args,
                       uint64_t limit_seconds, const OutputPiece* sink, Keeping keeping, const std::string& input,
                       int stop_fd) {
  SpawnRequest request;
  request.input = input;
  request.stop_fd = stop_fd;
  request.capture_output = true;
  request.output_cap = keeping.cap;
  request.keep_last_past_cap = keeping.latest && sink != nullptr;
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
    case ProcessOutcome::End::TooMuchOutput:
      return {output_too_large_message(keeping.cap), -1, RunEnd::OutputTooLarge};
    case ProcessOutcome::End::IoError:
      break;
  }
  return {outcome.error, -1, RunEnd::IoError};
}

// A run of ShellRunner: local runs start /bin/sh; remote runs go through the
// SSH connection registry when there is one, which may share one connection
// between runs.
ScriptOutput run_with_sink(SshMasters* connections, const Server& server, const std::string& script,
                           uint64_t limit_seconds, const OutputPiece* sink, Keeping keeping,
                           const std::string& input = {}, int stop_fd = -1) {
  if (server.is_local()) return run_child(true, script, {}, limit_seconds, sink, keeping, input, stop_fd);
  auto run_ssh = [sink, keeping, &input, stop_fd](const std::vector<std::string>& args, uint64_t limit) {
    return run_child(false, std::string(), args, limit, sink, keeping, input, stop_fd);
  };
  if (!connections) return run_ssh(ssh_arguments(server, script), limit_seconds);
  return connections->run(server, script, limit_seconds, run_ssh);
}

}  // namespace

ScriptOutput ShellRunner::run(const Server& server, const std::string& script, uint64_t limit_seconds) {
  return run_with_sink(connections_, server, script, limit_seconds, nullptr, {output_cap_, false});
}

ScriptOutput ShellRunner::run_streaming(const Server& server, const std::string& script, uint64_t limit_seconds,
                                        const OutputSink& sink, StreamKeep keep) {
  return run_with_sink(connections_, server, script, limit_seconds, sink ? &sink : nullptr,
                       {output_cap_, keep == StreamKeep::Latest});
}

ScriptOutput ShellRunner::run_with_input(const Server& server, const std::string& script, const std::string& input,
                                         uint64_t limit_seconds) {
  return run_with_sink(connections_, server, script, limit_seconds, nullptr, {output_cap_, false}, input);
}

std::string repeat_loop_script(const Runner::Repeat& repeat) {
  // The input is read whole once (the dot keeps its trailing line feeds);
  // printf is built into the shell, so it never shows on a command line.
  // Once this side stops reading, the next printf fails and the loop ends.
  std::string script = "lvx_in=$(cat; echo .); lvx_in=${lvx_in%.}\n";
  if (!repeat.setup.empty()) script += "eval " + shell_quote(repeat.setup) + " </dev/null >/dev/null 2>&1\n";
  return script +
         "while :; do\n"
         "  printf '%s' \"$lvx_in\" | ( eval " + shell_quote(repeat.script) + " ) 2>&1\n"
         "  printf '\\n%s\\n' " + shell_quote(repeat.end_line) + " || exit 0\n"
         "  sleep " + std::to_string(std::max<uint64_t>(repeat.period_seconds, 1)) + " || exit 0\n"
         "done\n";
}

ScriptOutput ShellRunner::run_repeating(const Server& server, const Repeat& repeat, const OutputSink& sink,
                                        const StopSignal& stop) {
  return run_with_sink(connections_, server, repeat_loop_script(repeat), UINT64_MAX, sink ? &sink : nullptr,
                       {kRepeatKeptBytes, true}, repeat.input, stop.fd());
}

void kill_all_script_children() { kill_running_processes(); }

}  // namespace lumivex
