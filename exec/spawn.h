// Starting child processes: the one place that creates them. posix_spawn
// starts each child as the leader of a process group of its own (so that it
// and everything it starts can be killed together), with standard input on
// the null device and its outputs either on the null device or in pipes whose
// ends are close-on-exec (so that no other child started at the same moment by
// another thread inherits them). run_process reads both pipes at once with
// poll, so a child that fills one never blocks, and kills the whole group when
// the time limit passes. What a run keeps of the output is bounded (see
// SpawnRequest::output_cap): a child that prints without end cannot exhaust
// this process's memory.
//
// Thread-safety: every function may be called from any number of threads at
// once; each SpawnedProcess belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace lumivex {

// The most output a run keeps unless told otherwise, standard output and
// error together: far above what this application's scripts print (a
// container listing, a log's last 5000 lines), and small enough that a server
// printing without end costs this process little memory.
inline constexpr size_t kDefaultOutputCap = size_t(32) << 20;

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
  // The most bytes of standard output and error together that run_process
  // keeps. Past it the run is stopped: its group is killed and it ends as
  // TooMuchOutput, so that no caller takes a cut output for the whole one.
  size_t output_cap = kDefaultOutputCap;
  // Instead of stopping past output_cap, run on and keep only the latest
  // bytes, at most output_cap (standard output's oldest go first): for a
  // long stream whose every piece a piece callback sees as it arrives.
  bool keep_last_past_cap = false;
  // What the child reads on standard input, then end of file; empty means
  // the null device. At most kMaxSpawnInput bytes: it is written into the
  // pipe before the child starts, so no reader has to be waited for. Bytes
  // given here never appear on the child's command line.
  std::string input;
  // A descriptor that becomes readable when the run is to end early (see
  // StopSignal); -1 for none. run_process then kills the group and the run
  // ends as Signalled. The descriptor stays the caller's.
  int stop_fd = -1;
};

// A one-way signal from any thread to a run in progress: raise() makes fd()
// readable for good. Its pipe is close-on-exec, so no child inherits it.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void raise();
  bool raised() const;
  int fd() const { return read_end_; }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

// The most bytes SpawnRequest::input may hold (the pipe capacity that every
// supported system guarantees without blocking).
inline constexpr size_t kMaxSpawnInput = 16384;

// How a process started with captured output ended.
struct ProcessOutcome {
  // TooMuchOutput: the output passed the request's output_cap and the group
  // was killed; out and err hold what came before the read that passed it.
  enum class End { Exited, Signalled, TimedOut, IoError, TooMuchOutput };
  End end = End::Exited;
  int exit_code = -1;  // when Exited
  std::string out;     // raw bytes, as read
  std::string err;
  std::string error;  // when IoError: the system's text
  // Bytes read but no longer kept (keep_last_past_cap): out and err are then
  // the last bytes only.
  uint64_t dropped = 0;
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
  size_t output_cap_ = kDefaultOutputCap;
  bool keep_last_past_cap_ = false;
  int stop_fd_ = -1;
  uint64_t kills_before_ = 0;  // kill_running_processes calls before the spawn
};

// Starts the child. Error: the system's text for why it could not start
// ("No such file or directory"), or that the input is too long.
Result<SpawnedProcess> spawn_process(const SpawnRequest& request);

// How many children spawn_process was asked to start in this process so far,
// so that tests of logic behind a fake runner can check they start none.
uint64_t spawn_count();

// Reads the child's output to the end of both pipes, then waits for the
// child to exit and reaps it, at most `limit_seconds` in all (any limit, up to
// UINT64_MAX, is safe). On time-out, a read error or output past the cap (see
// SpawnRequest) the whole process group is killed. While it runs, the child
// is on the list kill_running_processes works on. `piece`, when given, sees
// every read as it happens, also those past the cap.
ProcessOutcome run_process(SpawnedProcess process, uint64_t limit_seconds, const OutputPiece* piece);

// waitpid for `pid`, retried while a signal interrupts it.
pid_t wait_retrying(pid_t pid, int* status, int options);

// Kills the process group of every child run_process is running; those runs
// return as killed by a signal. For application exit.
void kill_running_processes();

}  // namespace lumivex
