// Starting child processes: the one place that creates them. posix_spawn
// starts each child as the leader of a process group of its own (so that it
// and everything it starts can be killed together), with standard input on
// the null device and its outputs either on the null device or in pipes whose
// ends are close-on-exec (so that no other child started at the same moment by
// another thread inherits them). run_process reads both pipes at once with
// poll, so a child that fills one never blocks, and kills the whole group when
// the time limit passes.
//
// Thread-safety: every function may be called from any number of threads at
// once; each SpawnedProcess belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace lumivex {

struct SpawnRequest {
  // A path; with search_path a bare name is looked up in this process's PATH.
  std::string program;
  bool search_path = false;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Variables set in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // Standard output and error into pipes (read with run_process); otherwise
  // both go to the null device.
  bool capture_output = false;
};

// How a process started with captured output ended.
struct ProcessOutcome {
  enum class End { Exited, Signalled, TimedOut, IoError };
  End end = End::Exited;
  int exit_code = -1;  // when Exited
  std::string out;     // raw bytes, as read
  std::string err;
  std::string error;  // when IoError: the system's text
};

// Receives output while a run reads it: raw bytes of either stream, in the
// order they arrive (a piece may end inside a line or a UTF-8 sequence).
using OutputPiece = std::function<void(const std::string& piece)>;

class SpawnedProcess;
ProcessOutcome run_process(SpawnedProcess process, uint64_t limit_seconds, const OutputPiece* piece = nullptr);

// A started child, leader of its own process group. Destroying it while it
// still owns the child kills the group and reaps the child.
class SpawnedProcess {
 public:
  SpawnedProcess(SpawnedProcess&& other) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&& other) noexcept;
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess();

  // The child's pid, which is also its process group id; 0 once released.
  pid_t pid() const { return pid_; }

  // Gives the child up to the caller, who must reap it; closes the pipes.
  pid_t release();

 private:
  friend Result<SpawnedProcess> spawn_process(const SpawnRequest& request);
  friend ProcessOutcome run_process(SpawnedProcess process, uint64_t limit_seconds, const OutputPiece* piece);
  SpawnedProcess() = default;
  void close_pipes();
  pid_t pid_ = 0;
  int out_ = -1;
  int err_ = -1;
};

// Starts the child. Error: the system's text for why it could not start
// ("No such file or directory").
Result<SpawnedProcess> spawn_process(const SpawnRequest& request);

// Reads the child's output to the end of both pipes, then waits for the
// child to exit and reaps it, at most `limit_seconds` in all (any limit, up to
// UINT64_MAX, is safe). On time-out or a read error the whole process group
// is killed. While it runs, the child is on the list kill_running_processes
// works on. `piece`, when given, sees every read as it happens.
ProcessOutcome run_process(SpawnedProcess process, uint64_t limit_seconds, const OutputPiece* piece);

// waitpid for `pid`, retried while a signal interrupts it.
pid_t wait_retrying(pid_t pid, int* status, int options);

// Kills the process group of every child run_process is running; those runs
// return as killed by a signal. For application exit.
void kill_running_processes();

}  // namespace lumivex
