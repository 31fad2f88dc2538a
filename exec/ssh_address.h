// Where a remote server really is: ssh resolves a host written as an alias of
// the user's ssh configuration (~/.ssh/config) to its HostName, User and Port
// with `ssh -G`, which prints the configuration it would use without
// connecting. Shown instead of the alias, an address is one the user's other
// programs (a browser, curl, an API client) can reach too.
//
// ssh -G runs on this computer through the Runner it is given, so a test's
// fake runner answers it like any other script.
//
// Thread-safety: the free functions may be called from any thread. An
// SshAddressCache is safe to share between threads; its lock is never held
// while ssh runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "exec/runner.h"
#include "settings/settings.h"

namespace lumivex {

// The address ssh connects to for a server, after its configuration.
struct SshAddress {
  std::string hostname;  // ssh's HostName: the address itself, never an alias
  std::string user;      // the login name (the configured one, or the local user's)
  uint16_t port = 22;
  bool operator==(const SshAddress&) const = default;
};

// The arguments of ssh (after the program name) that print the configuration
// ssh would use for `server`, given the same port and destination as a run.
// `config_file` names a configuration to read instead of the user's own
// (`-F`); empty for the user's own.
std::vector<std::string> ssh_resolve_arguments(const Server& server, const std::string& config_file);

// The address in the output of `ssh -G`: the first `hostname`, `user` and
// `port` lines. Fails when a line is missing, the port is not 1..65535 or
// the host name is empty or holds white space.
Result<SshAddress> parse_ssh_config_dump(const std::string& output);

// The script that runs ssh -G on this computer for `server`.
std::string ssh_resolve_script(const Server& server, const std::string& config_file);

// Runs `ssh -G` for a remote server with `runner` on this computer (at most
// 20 seconds) and returns the address; fails with ssh's own message, trimmed,
// when it cannot say.
Result<SshAddress> resolve_ssh_address(Runner& runner, const Server& server, const std::string& config_file = "");

// Resolved addresses per server, so that a listing or a start does not run
// ssh each time. An entry belongs to the server's connection fields
// (hostname, user name, port) as they were resolved: changed fields resolve
// again. Entries also expire after `max_age`, so an edited ssh configuration
// shows within minutes; clear() drops them all at once (settings saved).
// Resolutions run with `runner`, which must outlive the cache.
class SshAddressCache {
 public:
  explicit SshAddressCache(Runner& runner, std::string config_file = "",
                           std::chrono::seconds max_age = std::chrono::minutes(5))
      : runner_(runner), max_age_(max_age), config_file_(std::move(config_file)) {}
  SshAddressCache(const SshAddressCache&) = delete;
  SshAddressCache& operator=(const SshAddressCache&) = delete;

  // The server's resolved address, from the cache when fresh. A failure is
  // kept as well (a broken configuration fails fast and the same way again).
  Result<SshAddress> get(const Server& server);

  // Forgets every entry; a resolution in flight is not stored.
  void clear();

  // Reads `config_file` instead of the user's configuration from now on and
  // forgets every entry (tests point it at a configuration of their own).
  void use_config_file(std::string config_file);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string fields;  // the connection fields the entry was resolved from
    Result<SshAddress> address;
    Clock::time_point at;
  };

  Runner& runner_;
  const std::chrono::seconds max_age_;
  std::mutex mutex_;
  std::string config_file_;
  std::map<std::string, Entry> entries_;  // by server id
  uint64_t generation_ = 0;                // advanced by clear()
};

}  // namespace lumivex
