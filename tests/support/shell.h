// The real runner for tests and benchmarks that run scripts without a shared
// state of their own: local /bin/sh and ssh, remote runs sharing connections
// through one registry for the whole process (reuse on), closed at exit.
#pragma once

#include <cstdint>
#include <string>

#include "exec/shell_runner.h"
#include "exec/ssh_master.h"

namespace lumivex::testing_support {

struct SharedShell {
  ShellRunner plain;                // this computer's own ssh commands
  SshMasters connections{plain};
  ShellRunner runner{kDefaultOutputCap, &connections};
};

inline SharedShell& shared_shell() {
  static SharedShell shell;
  return shell;
}

// The process's real runner and its connection registry.
inline Runner& shell_runner() { return shared_shell().runner; }
inline SshMasters& shared_ssh_connections() { return shared_shell().connections; }

// Runs `script` on `server` with the process's real runner.
inline ScriptOutput run_script(const Server& server, const std::string& script, uint64_t limit_seconds) {
  return shell_runner().run(server, script, limit_seconds);
}

}  // namespace lumivex::testing_support
