#include "exec/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace lumivex {
namespace {

using Clock = std::chrono::steady_clock;

// Longest limit honoured as given; anything longer waits as good as forever
// without overflowing the clock.
constexpr uint64_t kMaxLimitSeconds = 100ull * 365 * 24 * 3600;

std::string os_error_text(int error) { return std::generic_category().message(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Opens a pipe whose ends are close-on-exec and above the standard streams:
// when the application runs with a standard stream closed, a pipe end could
// land on 0, 1 or 2, where the child's redirections would clobber it.
std::optional<std::string> open_pipe(int fds[2]) {
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error_text(errno);
#else
  if (::pipe(fds) != 0) return os_error_text(errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > STDERR_FILENO) continue;
    const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      close_fd(fds[0]);
      close_fd(fds[1]);
      return os_error_text(error);
    }
  }
  return std::nullopt;
}

// This process's environment with `overrides` set.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& pair) {
      return text.size() > pair.first.size() && text.compare(0, pair.first.size(), pair.first) == 0 &&
             text[pair.first.size()] == '=';
    });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// Every child that run_process is running, so that kill_running_processes
// can end them. An entry leaves before its child is reaped, so a group id
// on this list always still belongs to the child. A child that was spawned
// before a kill_running_processes call but joins the list after it is killed
// as it joins: none slips through between its start and its entry.
std::mutex running_mutex;
std::map<uint64_t, pid_t> running;
uint64_t next_running_key = 0;
uint64_t kill_calls = 0;

uint64_t kill_calls_so_far() {
  std::lock_guard lock(running_mutex);
  return kill_calls;
}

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

enum class Wait { Done, TimedOut, Failed, TooMuchOutput };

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
// unless `keep_last_past_cap`, the output passes `cap`.
Wait read_to_end(int out_fd, int err_fd, ProcessOutcome& outcome, Clock::time_point deadline,
                 const OutputPiece* piece, size_t cap, bool keep_last_past_cap) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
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
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      outcome.error = os_error_text(errno);
      return Wait::Failed;
    }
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

pid_t wait_retrying(pid_t pid, int* status, int options) {
  pid_t rc;
  do {
    rc = ::waitpid(pid, status, options);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      output_cap_(other.output_cap_),
      keep_last_past_cap_(other.keep_last_past_cap_),
      kills_before_(other.kills_before_) {}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
  if (this != &other) {
    this->~SpawnedProcess();
    pid_ = std::exchange(other.pid_, 0);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    output_cap_ = other.output_cap_;
    keep_last_past_cap_ = other.keep_last_past_cap_;
    kills_before_ = other.kills_before_;
  }
  return *this;
}

SpawnedProcess::~SpawnedProcess() {
  close_pipes();
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    wait_retrying(pid_, &status, 0);
    pid_ = 0;
  }
}

pid_t SpawnedProcess::release() {
  close_pipes();
  return std::exchange(pid_, 0);
}

void SpawnedProcess::close_pipes() {
  close_fd(out_);
  close_fd(err_);
}

static std::atomic<uint64_t> spawns{0};

uint64_t spawn_count() { return spawns.load(); }

Result<SpawnedProcess> spawn_process(const SpawnRequest& request) {
  spawns.fetch_add(1);
  const uint64_t kills_before = kill_calls_so_far();
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (request.capture_output) {
    if (auto error = open_pipe(out_pipe)) return fail(*error);
    if (auto error = open_pipe(err_pipe)) {
      close_all();
      return fail(*error);
    }
  }

  // The input goes into a pipe of its own before the child exists; the
  // child gets the read end and sees end of file after the last byte.
  int in_pipe[2] = {-1, -1};
  const auto close_input = [&] {
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
  };
  if (!request.input.empty()) {
    if (request.input.size() > kMaxSpawnInput) {
      close_all();
      return fail("The input for the process is too long.");
    }
    if (auto error = open_pipe(in_pipe)) {
      close_all();
      return fail(*error);
    }
    size_t written = 0;
    while (written < request.input.size()) {
      const ssize_t n = ::write(in_pipe[1], request.input.data() + written, request.input.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = errno;
        close_input();
        close_all();
        return fail(os_error_text(error));
      }
      written += size_t(n);
    }
    close_fd(in_pipe[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_pipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (request.capture_output) {
    // dup2 clears close-on-exec on the copies only; the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }

  // The child leads a process group of its own and starts with no blocked
  // signals and the usual dispositions, not with whatever this process's
  // threads have set up for themselves.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(request.args.size() + 1);
  argv_texts.push_back(request.program);
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_texts = child_environment(request.environment);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = 0;
  const int rc = request.search_path
                     ? ::posix_spawnp(&pid, request.program.c_str(), &actions, &attributes, argv.data(), envp.data())
                     : ::posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_input();
  if (rc != 0) {
    close_all();
    return fail(os_error_text(rc));
  }

  SpawnedProcess process;
  process.pid_ = pid;
  process.out_ = out_pipe[0];
  process.err_ = err_pipe[0];
  process.output_cap_ = request.output_cap;
  process.keep_last_past_cap_ = request.keep_last_past_cap;
  process.kills_before_ = kills_before;
  return process;
}

ProcessOutcome run_process(SpawnedProcess process, uint64_t limit_seconds, const OutputPiece* piece) {
  ProcessOutcome outcome;
  const pid_t pid = process.pid_;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::min(limit_seconds, kMaxLimitSeconds));
  RunningEntry entry(pid, process.kills_before_);

  Wait wait = Wait::Done;
  if (process.out_ >= 0 && process.err_ >= 0) {
    wait = read_to_end(process.out_, process.err_, outcome, deadline, piece, process.output_cap_,
                       process.keep_last_past_cap_);
    keep_last(outcome, process.output_cap_);
  }
  if (wait == Wait::Done) wait = wait_for_end(pid, deadline);
  switch (wait) {
    case Wait::Done: break;
    case Wait::TimedOut: outcome.end = ProcessOutcome::End::TimedOut; break;
    case Wait::Failed: outcome.end = ProcessOutcome::End::IoError; break;
    case Wait::TooMuchOutput: outcome.end = ProcessOutcome::End::TooMuchOutput; break;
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
