// SSH connection reuse: one OpenSSH control master per remote connection
// (host, port, user, key), opened on first use and kept for a while after
// its last run, so that each script runs as a new session over an open
// connection instead of paying for a key exchange of its own.
//
// Masters are started detached (ssh -M -N -f) with their output away from
// any run's pipes; their sockets live in a private folder (mode 0700) of this
// process, named "<number>-%C" so that paths stay far below the socket-path
// limit. Runs that arrive while a master is being opened wait for that one
// instead of opening their own. A master serves at most
// kSessionsPerMaster sessions at once (below OpenSSH's MaxSessions default of
// 10); beyond that a second master is opened, and once kMastersPerConnection
// masters are busy a run waits for a free session (its time limit counts the
// wait). A run that fails because its master went away at that moment
// is retried once on a connection of its own.
//
// Host keys are only checked when a connection opens, so callers close the
// masters of a server whose connection fields change or that is removed.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exec/runner.h"
#include "settings/settings.h"

namespace lumivex {

inline constexpr int kSessionsPerMaster = 8;
inline constexpr int kMastersPerConnection = 2;
inline constexpr int kDefaultMasterPersistSeconds = 60;

// Runs ssh with `args` (after the program name) as one child of a run, with
// its output collected, for at most `limit_seconds`.
using SshChildRun = std::function<ScriptOutput(const std::vector<std::string>& args, uint64_t limit_seconds)>;

// Runs `script` on the remote `server`: over a shared master when reuse is
// on, else over a connection of its own. `run_ssh` starts the ssh child.
// The whole call, waiting for a master included, keeps to `limit_seconds`.
ScriptOutput run_remote_script(const Server& server, const std::string& script, uint64_t limit_seconds,
                               const SshChildRun& run_ssh);

// Turns reuse on or off for runs that start from now on (on at start).
// Turning it off closes every master.
void set_ssh_reuse(bool on);
bool ssh_reuse();

// How long a master stays after its last session ends (tests shorten it).
void set_ssh_master_persist_seconds(int seconds);

// Closes the masters of the connection of `server` at once: they accept no
// new session and end as soon as their running sessions have ended. The next
// run opens a new connection, checking the host key again.
void close_ssh_masters(const Server& server);

// Stops every master (running sessions end with it) and removes the socket
// folder; from then on no master opens and remote runs are refused. For the
// application's exit path; also runs at normal process exit.
void close_all_ssh_masters();

// The private folder of the master sockets, or "" before the first master.
std::string ssh_master_folder();

// How many masters are open or opening, for tests and diagnostics.
int open_ssh_master_count();

// Whether `a` and `b` reach the same account over the same connection
// (host, port, user and key as ssh gets them).
bool same_ssh_connection(const Server& a, const Server& b);

}  // namespace lumivex
