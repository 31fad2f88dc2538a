// Layer exec/ (above settings/): starting processes (exec/spawn.h), the
// runner seam with its typed run outcome, the shell runner
// (exec/shell_runner.h), SSH connection reuse (exec/ssh_master.h) and quoting.
//
// The runner seam: the interface through which every script runs on a
// server, and the typed outcome of a run. The quoting operations through
// which user words enter scripts (shell_quote, shell_dir, expand_key_path)
// come with it from exec/quoting.h.
//
// Thread-safety: implementations may be called from any number of threads at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "exec/quoting.h"
#include "exec/spawn.h"
#include "settings/settings.h"

namespace lumivex {

// How a run ended. Only Exited carries an exit status; for the others the
// output is the runner's own message ("SSH command timed out", "Unable to
// start SSH: ...") and callers tell them apart by this value, never by text.
enum class RunEnd {
  Exited,          // the process exited; `code` is its status
  Signalled,       // killed by a signal (also by kill_all_script_children)
  TimedOut,        // passed its limit and was killed
  FailedToStart,   // the process could not be started
  IoError,         // reading its output failed; it was killed
  OutputTooLarge,  // it printed more than the runner keeps and was killed
};

// The runner's message for a run stopped as OutputTooLarge with `cap`:
// "The server printed more than 32 MB; the run was stopped."
std::string output_too_large_message(size_t cap);

// What a streaming run keeps when it prints more than the runner's cap.
enum class StreamKeep {
  Latest,  // only its latest output; it runs on (its sink has seen every piece)
  Whole,   // all of it, so past the cap it is stopped like a plain run
};

// The result of every run: the merged, UTF-8-decoded output (or the runner's
// own message when the run did not exit), the exit status (-1 unless
// end == Exited) and how the run ended.
struct ScriptOutput {
  std::string output;
  int code = -1;
  RunEnd end = RunEnd::Exited;
  bool exited_ok() const { return end == RunEnd::Exited && code == 0; }
};

// Runs scripts on servers. The real one is ShellRunner (exec/shell_runner.h);
// tests put a fake in the shared state. Implementations may be called from any number of threads
// at once.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `script` on `server` and waits for it, at most `limit_seconds`.
  // Never fails on a separate channel: every failure is a ScriptOutput.
  virtual ScriptOutput run(const Server& server, const std::string& script, uint64_t limit_seconds) = 0;

  // Receives the output of a streaming run piece by piece, as raw bytes in
  // the order they arrive (standard output and error interleaved; a piece may
  // end inside a line or a UTF-8 sequence), on the thread of the run.
  using OutputSink = std::function<void(const std::string& piece)>;

  // Like run, and hands the output to `sink` while the script runs, so that
  // a long run can report progress. Past the cap, the run keeps what `keep`
  // says. The default runs to the end and then hands over the whole output
  // once.
  virtual ScriptOutput run_streaming(const Server& server, const std::string& script, uint64_t limit_seconds,
                                     const OutputSink& sink, StreamKeep keep = StreamKeep::Latest) {
    (void)keep;
    ScriptOutput out = run(server, script, limit_seconds);
    sink(out.output);
    return out;
  }

  // Like run, with `input` (at most kMaxSpawnInput bytes) on the script's
  // standard input: the way a secret reaches a server, since a command line
  // can be read by anyone on either machine. The default, for runners that
  // cannot pass input, refuses without running anything.
  virtual ScriptOutput run_with_input(const Server& server, const std::string& script, const std::string& input,
                                      uint64_t limit_seconds) {
    (void)server, (void)script, (void)input, (void)limit_seconds;
    return {"This runner cannot pass input to a script.", -1, RunEnd::FailedToStart};
  }

  // A script run again and again in one session (see run_repeating).
  struct Repeat {
    std::string script;           // one run; its standard error goes with its output
    std::string input;            // its standard input each time, at most kMaxSpawnInput bytes
    uint64_t period_seconds = 2;  // the pause after each run
    uint64_t limit_seconds = 30;  // one run's time limit, where the runner holds one
    std::string end_line;         // printed on a line of its own after each run's output
    // Run once in the session's own shell before the first run, with no
    // input or output: it may set shell variables the script reads (what the
    // server's tools can do). Runners without a session skip it, so the
    // script must also work without it.
    std::string setup;
  };

  // Runs `repeat.script` on `server` again and again until `stop` is raised
  // or the session ends by itself (the connection dropped), handing `sink`
  // the output as it arrives: each run's output, then a line feed,
  // `repeat.end_line` and a line feed. A raised stop ends the run as
  // Signalled. A run may also print the end line itself, closing readings
  // before it ends (a run that reads on by itself, as a curl that repeats at
  // a rate). The ScriptOutput keeps only the session's latest output. The
  // shell runner keeps one process (one ssh session) for the whole of it;
  // this default, for runners without sessions, makes one run each time.
  virtual ScriptOutput run_repeating(const Server& server, const Repeat& repeat, const OutputSink& sink,
                                     const StopSignal& stop);

  // The most bytes of output a run keeps.
  virtual size_t output_cap() const { return kDefaultOutputCap; }
};

}  // namespace lumivex
