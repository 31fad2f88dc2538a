#include "exec/spawn.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "exec/spawn_detail.h"

namespace lumivex {
namespace {

using Clock = std::chrono::steady_clock;

// Longest limit honoured as given; anything longer waits as good as forever
// without overflowing the clock.
constexpr uint64_t kMaxLimitSeconds = 100ull * 365 * 24 * 3600;

// Every child that run_process is running, so that kill_running_processes
// can end them. An entry leaves before its child is reaped, so a group id
// on this list always still belongs to the child. A child that was spawned
// before a kill_running_processes call but joins the list after it is killed
// as it joins: none slips through between its start and its entry.
std::mutex running_mutex;
std::map<uint64_t, pid_t> running;
uint64_t next_running_key = 0;
uint64_t kill_calls = 0;

class RunningEntry {
 public:
  RunningEntry(pid_t pid, uint64_t kills_before) {
    std::lock_guard lock(running_mutex);
    key_ = next_running_key++;
    running.emplace(key_, pid);
    if (kill_calls != kills_before) ::kill(-pid, SIGKILL);
  }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
  ~RunningEntry() { leave(); }
  void leave() {
    if (left_) return;
    std::lock_guard lock(running_mutex);
    running.erase(key_);
    left_ = true;
  }

 private:
  uint64_t key_ = 0;
  bool left_ = false;
};

// Milliseconds left until `deadline`, rounded up, at most INT_MAX.
int millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

enum class Wait { Done, TimedOut, Failed, TooMuchOutput, Stopped };

// Keeps `out` and `err` within `cap` together by dropping their oldest
// bytes, those of standard output first: the runner puts standard error
// after standard output, so what stays is the end of the joined text.
void keep_last(ProcessOutcome& outcome, size_t cap) {
  const size_t kept = outcome.out.size() + outcome.err.size();
  if (kept <= cap) return;
  size_t excess = kept - cap;
  outcome.dropped += excess;
  for (std::string* stream : {&outcome.out, &outcome.err}) {
    const size_t cut = std::min(excess, stream->size());
    stream->erase(0, cut);
    excess -= cut;
  }
}

// Reads both pipes to their ends at once, so that a child that fills one of
// them never blocks, until both ends are reached, the deadline passes or,
// unless `keep_last_past_cap`, the output passes `cap`, or `stop_fd` (when not
// -1) becomes readable.
Wait read_to_end(int out_fd, int err_fd, ProcessOutcome& outcome, Clock::time_point deadline,
                 const OutputPiece* piece, size_t cap, bool keep_last_past_cap, int stop_fd) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  std::string buffer(65536, '\0');
  // Past the cap, the kept bytes are cut back to it only once they reach half
  // as much again: each cut moves at most `cap` bytes after at least cap / 2
  // new ones, rather than moving `cap` bytes for every read.
  const size_t trim_at = cap <= SIZE_MAX - cap / 2 ? cap + cap / 2 : SIZE_MAX;
  int open = 2;
  while (open > 0) {
    const int wait_ms = millis_until(deadline);
    if (wait_ms == 0) return Wait::TimedOut;
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      outcome.error = os_error_text(errno);
      return Wait::Failed;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) return Wait::Stopped;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        const size_t size = static_cast<size_t>(n);
        if (piece && *piece) (*piece)(buffer.substr(0, size));
        const size_t kept = outcome.out.size() + outcome.err.size();
        if (size > cap - std::min(cap, kept) && !keep_last_past_cap) return Wait::TooMuchOutput;
        sinks[i]->append(buffer.data(), size);
        if (kept + size > trim_at) keep_last(outcome, cap);
      } else if (n == 0) {
        fds[i].fd = -1;  // end of file; poll ignores negative descriptors
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        outcome.error = os_error_text(errno);
        return Wait::Failed;
      }
    }
  }
  return Wait::Done;
}

// True once the child has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid == pid;  // a failed check cannot wait any longer
}

// Waits, without reaping, until the child has ended or the deadline passes.
// Its output has reached its end, so it has usually ended already or is
// about to; a child that closed its outputs and runs on is watched through a
// process descriptor where the system has them, else checked at intervals.
Wait wait_for_end(pid_t pid, Clock::time_point deadline) {
  if (has_ended(pid)) return Wait::Done;
#if defined(__linux__) && defined(SYS_pidfd_open)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    Wait result = Wait::TimedOut;
    pollfd fd = {pidfd, POLLIN, 0};
    while (true) {
      const int wait_ms = millis_until(deadline);
      if (wait_ms == 0) break;
      const int ready = ::poll(&fd, 1, wait_ms);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        result = Wait::Done;
        break;
      }
    }
    ::close(pidfd);
    return result;
  }
#endif
  auto pause = std::chrono::milliseconds(1);
  while (!has_ended(pid)) {
    const int wait_ms = millis_until(deadline);
    if (wait_ms == 0) return Wait::TimedOut;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(wait_ms)));
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return Wait::Done;
}

}  // namespace

uint64_t kill_calls_so_far() {
  std::lock_guard lock(running_mutex);
  return kill_calls;
}

ProcessOutcome run_process(SpawnedProcess process, uint64_t limit_seconds, const OutputPiece* piece) {
  ProcessOutcome outcome;
  const pid_t pid = process.pid_;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::min(limit_seconds, kMaxLimitSeconds));
  RunningEntry entry(pid, process.kills_before_);

  Wait wait = Wait::Done;
  if (process.out_ >= 0 && process.err_ >= 0) {
    wait = read_to_end(process.out_, process.err_, outcome, deadline, piece, process.output_cap_,
                       process.keep_last_past_cap_, process.stop_fd_);
    keep_last(outcome, process.output_cap_);
  }
  if (wait == Wait::Done) wait = wait_for_end(pid, deadline);
  switch (wait) {
    case Wait::Done: break;
    case Wait::TimedOut: outcome.end = ProcessOutcome::End::TimedOut; break;
    case Wait::Failed: outcome.end = ProcessOutcome::End::IoError; break;
    case Wait::TooMuchOutput: outcome.end = ProcessOutcome::End::TooMuchOutput; break;
    case Wait::Stopped: outcome.end = ProcessOutcome::End::Signalled; break;
  }
  if (wait != Wait::Done) ::kill(-pid, SIGKILL);
  // Off the list before the reap: after it, the ids may belong to others.
  entry.leave();
  process.release();
  int status = 0;
  if (wait_retrying(pid, &status, 0) == pid && wait == Wait::Done) {
    if (WIFEXITED(status)) {
      outcome.exit_code = WEXITSTATUS(status);
    } else {
      outcome.end = ProcessOutcome::End::Signalled;
    }
  } else if (wait == Wait::Done) {
    outcome.end = ProcessOutcome::End::IoError;
    outcome.error = os_error_text(errno);
  }
  return outcome;
}

void kill_running_processes() {
  std::lock_guard lock(running_mutex);
  ++kill_calls;
  for (const auto& [key, pid] : running) ::kill(-pid, SIGKILL);
}

}  // namespace lumivex
