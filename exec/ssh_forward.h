// Port forwards from this computer to a remote server's loopback address:
// a model published only on the server's 127.0.0.1 is reached from here
// through 127.0.0.1:LOCAL, which ssh carries to 127.0.0.1:REMOTE on the
// server.
//
// Each forward is an ssh child of its own (`ssh -N -L
// 127.0.0.1:LOCAL:127.0.0.1:REMOTE`), with the connection options of every
// other run and no control master: it lives as long as this application
// wants it, whatever happens to the shared masters (which end after their
// idle time, and which a forward's listener would not keep alive) and also
// when connection reuse is off. A supervisor thread restarts a forward whose
// ssh ended (the server rebooted, the network dropped: ssh notices through
// its keep-alives), waiting longer after each failure, on the same local
// port while that is free. The local port is one the system picks from its
// ephemeral range: the remote port's own number could belong to a stopped
// container of this computer, which would then fail to start again. ssh's own
// messages go to a file in a private folder (mode 0700); its last lines say
// why a forward failed. Two seconds after its start, the supervisor opens
// and closes one connection through each forward, so that a server which
// refuses forwarding says so before a client tries.
//
// Thread-safety: every member may be called from any thread at once.
// stop_all never waits for a child: it is for the application's exit hook on
// the GUI thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "settings/settings.h"

namespace lumivex {

class SshForwards {
 public:
  // Starts one ssh child with `args` (after the program name), the leader
  // of a process group of its own, with no standard streams; answers its
  // pid, which the registry then reaps, or why it could not start.
  using Launch = std::function<Result<pid_t>(const std::vector<std::string>& args)>;

  // The launch every forward uses: ssh from this process's PATH.
  static Launch spawn_ssh();

  // An empty `launch` makes a registry that forwards nothing (states whose
  // scripts run through a test's runner).
  explicit SshForwards(Launch launch);
  ~SshForwards();
  SshForwards(const SshForwards&) = delete;
  SshForwards& operator=(const SshForwards&) = delete;

  // The local port that reaches `remote_port` on the loopback of the remote
  // `server`, opening the forward when there is none; nothing for a local
  // server, after stop_all, without a launch, or when ssh cannot be started
  // at all (problem() says why). Does not wait for ssh to connect.
  std::optional<uint16_t> ensure(const Server& server, uint16_t remote_port);

  // The local port of an open forward, without opening one.
  std::optional<uint16_t> find(const Server& server, uint16_t remote_port) const;

  // Why the forward to `remote_port` of `server` is not working, from ssh's
  // last messages; "" while it works (or was never asked for).
  std::string problem(const Server& server, uint16_t remote_port) const;

  // Closes the forwards of `server` whose remote port is not in `keep`.
  void retain(const Server& server, const std::set<uint16_t>& keep);

  // Closes every forward of the server with `server_id` (its connection
  // changed, or it was removed).
  void close(const std::string& server_id);

  // Ends every forward's ssh without waiting for it; no forward opens from
  // then on.
  void stop_all();

  // How many forwards are open (their ssh running or about to be restarted).
  int open_count() const;

  // The pid of the ssh of the forward to `remote_port` of `server`, 0 when
  // none runs (tests).
  pid_t pid_of(const Server& server, uint16_t remote_port) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A port for 127.0.0.1 on this computer that nothing listens on: `preferred`
// when it is free, else one the system picks; 0 when none can be had.
uint16_t free_loopback_port(uint16_t preferred);

}  // namespace lumivex
