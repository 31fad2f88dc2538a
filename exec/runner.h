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

// The result of every run: the merged, UTF-8-decoded output (or the runner's
// own message for a failed run) and the exit status, or -1 when the process
// ended by a signal, failed to start, timed out or broke while reading.
struct ScriptOutput {
  std::string output;
  int code = -1;
};

// Runs `script` on `server` and waits for it, at most `limit_seconds`.
// Never fails on a separate channel: failures come back with code -1.
ScriptOutput run_script(const Server& server, const std::string& script, uint64_t limit_seconds);

// Kills every child process of a run still in progress (for a local run, the
// shell's whole process group). Called at application exit so that no child
// outlives the application; the runs concerned return as killed by a signal.
void kill_all_script_children();

}  // namespace lumivex
