// SSH connection reuse: one OpenSSH control master per remote connection
// (host, port, user, key), opened on first use and kept for a while after
// its last run, so that each script runs as a new session over an open
// connection instead of paying for a key exchange of its own.
//
// SshMasters is the registry of one application state's masters and the
// "reuse SSH connections" setting. Its own ssh commands on this computer
// (opening a master, `ssh -O stop` and `ssh -O exit`) go through the Runner it
// is given, never around it. Masters are started detached (ssh -M -N -f) with
// their output away from any run's pipes; their sockets live in a private
// folder (mode 0700, exec/control_socket.h), named "<number>-%C" so that paths
// stay far below the socket-path limit. Runs that arrive while a master is
// being opened wait for that one instead of opening their own. A master
// serves at most kSessionsPerMaster sessions at once (below OpenSSH's
// MaxSessions default of 10); beyond that a second master is opened, and once
// kMastersPerConnection masters are busy a run waits for a free session (its
// time limit counts the wait). A run that fails because its master went away
// at that moment is retried once on a connection of its own.
//
// Host keys are only checked when a connection opens, so callers close the
// masters of a server whose connection fields change or that is removed.
// Closing (close, set_reuse(false)) never waits for ssh: the masters take no
// new session at once and are stopped by a thread of the registry.
//
// Thread-safety: every member may be called from any thread at once. The
// Runner must outlive the registry; destroying it closes every master.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

class SshMasters {
 public:
  // `local` runs the registry's own ssh commands on this computer. Reuse is on.
  explicit SshMasters(Runner& local);
  ~SshMasters();
  SshMasters(const SshMasters&) = delete;
  SshMasters& operator=(const SshMasters&) = delete;

  // Runs `script` on the remote `server`: over a shared master when reuse is
  // on, else over a connection of its own. `run_ssh` starts the ssh child.
  // The whole call, waiting for a master included, keeps to `limit_seconds`.
  ScriptOutput run(const Server& server, const std::string& script, uint64_t limit_seconds,
                   const SshChildRun& run_ssh);

  // Turns reuse on or off for runs that start from now on. Turning it off
  // closes every master.
  void set_reuse(bool on);
  bool reuse() const;

  // How long a master stays after its last session ends (tests shorten it).
  void set_persist_seconds(int seconds);

  // Closes the masters of the connection of `server`: they accept no new
  // session at once and end as soon as their running sessions have ended.
  // The next run opens a new connection, checking the host key again.
  void close(const Server& server);

  // Stops every master (running sessions end with it) and removes the socket
  // folder; from then on no master opens and remote runs are refused. Waits
  // for ssh: for the application's exit path.
  void close_all();

  // The private folder of the master sockets, or "" before the first master.
  std::string folder() const;

  // How many masters are open or opening, for tests and diagnostics.
  int open_count() const;

  // Waits until every close asked for so far has reached its masters (tests).
  void wait_for_closing() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether `a` and `b` reach the same account over the same connection
// (host, port, user and key as ssh gets them).
bool same_ssh_connection(const Server& a, const Server& b);

}  // namespace lumivex
