#include "exec/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "exec/spawn_detail.h"

extern char** environ;

namespace lumivex {
namespace {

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

}  // namespace

pid_t wait_retrying(pid_t pid, int* status, int options) {
  pid_t rc;
  do {
    rc = ::waitpid(pid, status, options);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

StopSignal::StopSignal() {
  int ends[2] = {-1, -1};
  if (!open_pipe(ends)) {
    read_end_ = ends[0];
    write_end_ = ends[1];
    ::fcntl(write_end_, F_SETFL, ::fcntl(write_end_, F_GETFL) | O_NONBLOCK);
  }
}

StopSignal::~StopSignal() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
}

void StopSignal::raise() {
  if (write_end_ < 0) return;
  const char byte = 1;
  // One byte is enough: it is never read, so the end stays readable.
  while (::write(write_end_, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool StopSignal::raised() const {
  if (read_end_ < 0) return false;
  pollfd fd = {read_end_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      output_cap_(other.output_cap_),
      keep_last_past_cap_(other.keep_last_past_cap_),
      stop_fd_(other.stop_fd_),
      kills_before_(other.kills_before_) {}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
  if (this != &other) {
    this->~SpawnedProcess();
    pid_ = std::exchange(other.pid_, 0);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    output_cap_ = other.output_cap_;
    keep_last_past_cap_ = other.keep_last_past_cap_;
    stop_fd_ = other.stop_fd_;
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
  process.stop_fd_ = request.stop_fd;
  process.kills_before_ = kills_before;
  return process;
}

}  // namespace lumivex
