// The shell runner: runs one POSIX shell script on a server, locally under
// /bin/sh or remotely through the system's ssh, with a time limit. The quoting
// operations through which user words enter scripts (shell_quote, shell_dir,
// expand_key_path) come with it from exec/quoting.h.
//
// Thread-safety: every function here may be called from any number of threads
// at once; runs share nothing and each owns its child process. A local run's
// shell leads a process group of its own, and a run that passes its limit
// kills that whole group (a remote run kills only ssh).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "exec/quoting.h"
#include "settings/settings.h"

namespace lumivex {

// How a run ended. Only Exited carries an exit status; for the others the
// output is the runner's own message ("SSH command timed out", "Unable to
// start SSH: ...") and callers tell them apart by this value, never by text.
enum class RunEnd {
  Exited,         // the process exited; `code` is its status
  Signalled,      // killed by a signal (also by kill_all_script_children)
  TimedOut,       // passed its limit and was killed
  FailedToStart,  // the process could not be started
  IoError,        // reading its output failed; it was killed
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

// Runs scripts on servers. The real one is ShellRunner; tests put a fake in
// the shared state. Implementations may be called from any number of threads
// at once.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `script` on `server` and waits for it, at most `limit_seconds`.
  // Never fails on a separate channel: every failure is a ScriptOutput.
  virtual ScriptOutput run(const Server& server, const std::string& script, uint64_t limit_seconds) = 0;
};

// The real runner: local /bin/sh, remote ssh (see the top of this file).
class ShellRunner final : public Runner {
 public:
  ScriptOutput run(const Server& server, const std::string& script, uint64_t limit_seconds) override;
};

// The process-wide real runner.
Runner& shell_runner();

// Runs `script` on `server` with the real runner.
ScriptOutput run_script(const Server& server, const std::string& script, uint64_t limit_seconds);

// Kills every child process of a run still in progress (for a local run, the
// shell's whole process group). Called at application exit so that no child
// outlives the application; the runs concerned return as killed by a signal.
void kill_all_script_children();

}  // namespace lumivex
