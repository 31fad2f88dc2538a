// The shell runner: runs one POSIX shell script on a server, locally under
// /bin/sh or remotely through the system's ssh, with a time limit, and the
// quoting operations through which user words enter scripts.
//
// Thread-safety: every function here may be called from any number of threads
// at once; runs share nothing and each owns its child process.
#pragma once

#include <cstdint>
#include <string>

#include "app/result.h"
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

// One single-quoted shell word for any text.
std::string shell_quote(const std::string& text);

// A models directory as one shell word that keeps a leading "~" expandable.
// Error: "Model Directory is not configured. Set it in Settings."
Result<std::string> shell_dir(const std::string& directory);

// The trimmed path with a leading "~" (alone, "~/", "~\") replaced by the
// home directory; otherwise the trimmed path as written.
std::string expand_key_path(const std::string& path);

// Kills every child process of a run still in progress. Called at application
// exit so that no child outlives the application.
void kill_all_script_children();

}  // namespace lumivex
