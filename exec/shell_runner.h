// The shell runner: runs one POSIX shell script on a server, locally under
// /bin/sh or remotely through the system's ssh, with a time limit.
//
// Thread-safety: every function here may be called from any number of threads
// at once; runs share nothing and each owns its child process. The child (the
// local shell, or ssh) is started by exec/spawn.h and leads a process group of
// its own; a run that passes its limit kills that whole group. What a run
// keeps of its output is bounded (output_cap): a run that prints more is
// stopped the same way, or, when it streams, keeps only its latest output.
#pragma once

#include "exec/runner.h"
#include "exec/ssh_master.h"

namespace lumivex {

// The real runner: local /bin/sh, remote ssh (see the top of this file). With
// `connections`, remote runs share connections through that registry (which
// must outlive the runner); without, each opens a connection of its own.
// A run (or a streaming run with StreamKeep::Whole) whose standard output and
// error pass `output_cap` bytes together ends as OutputTooLarge, its process
// group killed; a streaming run with StreamKeep::Latest runs on and its
// ScriptOutput holds only its latest output, at most `output_cap` bytes
// before decoding.
class ShellRunner final : public Runner {
 public:
  explicit ShellRunner(size_t output_cap = kDefaultOutputCap, SshMasters* connections = nullptr)
      : output_cap_(output_cap), connections_(connections) {}
  ScriptOutput run(const Server& server, const std::string& script, uint64_t limit_seconds) override;
  ScriptOutput run_streaming(const Server& server, const std::string& script, uint64_t limit_seconds,
                             const OutputSink& sink, StreamKeep keep = StreamKeep::Latest) override;
  ScriptOutput run_with_input(const Server& server, const std::string& script, const std::string& input,
                              uint64_t limit_seconds) override;
  // One process (locally /bin/sh, remotely one ssh session over the shared
  // master) loops on the server; it keeps only its last kRepeatKeptBytes of
  // output, and its script's time limit is not held (the caller watches for
  // runs that stall).
  ScriptOutput run_repeating(const Server& server, const Repeat& repeat, const OutputSink& sink,
                             const StopSignal& stop) override;
  size_t output_cap() const override { return output_cap_; }

 private:
  size_t output_cap_;
  SshMasters* connections_;
};

// What a repeating run keeps of its output when it ends (why it ended).
inline constexpr size_t kRepeatKeptBytes = 64 * 1024;

// The shell loop of a repeating run: it reads its standard input once, then
// runs `repeat.script` with that input, prints the end line and sleeps, again
// and again, until its output is closed.
std::string repeat_loop_script(const Runner::Repeat& repeat);

// Kills every child process of a run still in progress (for a local run, the
// shell's whole process group). Called at application exit so that no child
// outlives the application; the runs concerned return as killed by a signal.
void kill_all_script_children();

}  // namespace lumivex
