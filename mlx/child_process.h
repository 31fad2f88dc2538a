// ChildProcess: one child process started by exec/spawn.h (so it leads a
// process group of its own), owned by this handle. Releasing the handle kills
// the process group (SIGKILL) and reaps the process.
//
// Thread-safety: a ChildProcess is used by one thread at a time (the MLX
// state keeps it behind its lock). A KillSwitch taken from it may be fired
// from any thread at any time, also while the owner waits for the exit: it
// signals the process only while it has not been reaped, so it never hits a
// recycled process id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumivex {

namespace child_process_detail {
struct Core;
}

// Sends SIGKILL to a child that has not been reaped yet; a no-op otherwise.
class KillSwitch {
 public:
  KillSwitch() = default;
  void fire() const;

 private:
  friend class ChildProcess;
  explicit KillSwitch(std::shared_ptr<child_process_detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<child_process_detail::Core> core_;
};

class ChildProcess {
 public:
  // Starts `program` (a path, not searched in PATH) with `args` after the
  // program name; standard input, output and error on the null device;
  // environment and working directory inherited. Error: the system's text.
  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Returns the process id.
  pid_t pid() const;

  // Returns how the process ended ("exit status: 1", "signal: 9 (SIGKILL)")
  // when it has ended, without waiting; nothing while it runs or when the
  // check itself fails.
  std::optional<std::string> exit_status();

  // Sends SIGKILL and waits until the process has ended. When the signal
  // cannot be sent, nothing waits. A process already reaped is left alone.
  void kill_and_wait();

  // Sends SIGKILL and gives the process up without waiting for it (at exit).
  void kill_without_wait();

  // Returns a switch that can kill this process from any thread.
  KillSwitch kill_switch() const { return KillSwitch(core_); }

 private:
  explicit ChildProcess(std::shared_ptr<child_process_detail::Core> core) : core_(std::move(core)) {}
  void release();
  std::shared_ptr<child_process_detail::Core> core_;
};

// Returns the usual text for a waitpid status: "exit status: N" or
// "signal: N (SIGNAME)", with " (core dumped)" when a core was written.
std::string describe_wait_status(int status);

}  // namespace lumivex
