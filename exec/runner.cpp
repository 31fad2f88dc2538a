#include "exec/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "exec/command_line.h"
#include "exec/ssh_master.h"
#include "base/text.h"

namespace lumivex {
namespace {

using Clock = std::chrono::steady_clock;

// Longest limit honoured as given; anything longer waits as good as forever
// without overflowing the clock.
constexpr uint64_t kMaxLimitSeconds = 100ull * 365 * 24 * 3600;

std::string os_error_text(int error) { return std::generic_category().message(error); }

// One file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are closed on exec, so that no other child started at the
// same moment by another thread inherits them and holds them open.
struct Pipe {
  Fd read;
  Fd write;
};

std::optional<std::string> open_pipe(Pipe& pipe) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error_text(errno);
#else
  if (::pipe(fds) != 0) return os_error_text(errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  // When the application runs with a standard stream closed, a pipe end may
  // land on 0, 1 or 2, where the child's redirections would clobber it: move
  // it above them.
  for (int& fd : fds) {
    if (fd > STDERR_FILENO) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int other : fds) {
        if (other >= 0) ::close(other);
      }
      return os_error_text(error);
    }
  }
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return std::nullopt;
}

// Every child of a run in progress, so that kill_all_script_children can end
// them. Guarded by children_mutex.
struct LiveChild {
  pid_t pid;
  bool whole_group;
};
std::mutex children_mutex;
std::map<uint64_t, LiveChild> live_children;
uint64_t next_child_key = 0;

void kill_child(const LiveChild& child) {
  if (child.whole_group) {
    ::kill(-child.pid, SIGKILL);
  } else {
    ::kill(child.pid, SIGKILL);
  }
}

// Keeps one child in live_children for as long as its run waits on it.
class ChildRecord {
 public:
  explicit ChildRecord(LiveChild child) : child_(child) {
    std::lock_guard lock(children_mutex);
    key_ = next_child_key++;
    live_children.emplace(key_, child);
  }
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;
  ~ChildRecord() {
    std::lock_guard lock(children_mutex);
    live_children.erase(key_);
  }
  const LiveChild& child() const { return child_; }

 private:
  LiveChild child_;
  uint64_t key_ = 0;
};

// Milliseconds left until `deadline`, rounded up, at most INT_MAX.
int millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

enum class Wait { Done, TimedOut, Failed };

// Reads both pipes to their ends at once, so that a child that fills one of
// them never blocks, until both ends are reached or the deadline passes.
Wait read_to_end(int out_fd, int err_fd, std::string& out, std::string& err, Clock::time_point deadline,
                 std::string& error_text) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[65536];
  int open = 2;
  while (open > 0) {
    const int wait_ms = millis_until(deadline);
    if (wait_ms == 0) return Wait::TimedOut;
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error_text = os_error_text(errno);
      return Wait::Failed;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;  // end of file; poll ignores negative descriptors
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        error_text = os_error_text(errno);
        return Wait::Failed;
      }
    }
  }
  return Wait::Done;
}

// Waits for the child to exit until the deadline.
Wait wait_for_exit(QProcess& process, Clock::time_point deadline) {
  while (process.state() != QProcess::NotRunning) {
    const int wait_ms = millis_until(deadline);
    if (wait_ms == 0) return Wait::TimedOut;
    process.waitForFinished(wait_ms);
  }
  return Wait::Done;
}

QStringList to_qt(const std::vector<std::string>& args) {
  QStringList list;
  list.reserve(static_cast<qsizetype>(args.size()));
  for (const std::string& arg : args) list.push_back(QString::fromStdString(arg));
  return list;
}

// Runs one child: `script` under a local /bin/sh when `local`, else ssh with
// `ssh_args`.
ScriptOutput run_child(bool local, const std::string& script, const std::vector<std::string>& ssh_args,
                       uint64_t limit_seconds) {
  const std::string start_label = local ? "local command" : "SSH";
  const std::string timeout_message = local ? "Local command timed out" : "SSH command timed out";
  const auto start_failure = [&](const std::string& error) {
    return ScriptOutput{"Unable to start " + start_label + ": " + error, -1, RunEnd::FailedToStart};
  };

  // The child writes into pipes of our own rather than QProcess's, so that the
  // run can read both to their ends even after the child itself has exited
  // (a background process of the script may still hold them).
  Pipe out_pipe;
  Pipe err_pipe;
  if (auto error = open_pipe(out_pipe)) return start_failure(*error);
  if (auto error = open_pipe(err_pipe)) return start_failure(*error);

  // The modifier below gives the child the null device as standard input and
  // our pipes as its outputs, so QProcess opens no files or pipes for them.
  QProcess process;
  process.setInputChannelMode(QProcess::ForwardedInputChannel);
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  QString program;
  QStringList arguments;
  if (local) {
    program = QStringLiteral("/bin/sh");
    arguments = {QStringLiteral("-c"), QString::fromStdString(script)};
    const char* inherited = std::getenv("PATH");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), QString::fromStdString(compose_local_path(
                                           inherited ? std::optional<std::string>(inherited) : std::nullopt)));
    process.setProcessEnvironment(env);
  } else {
    program = QStringLiteral("ssh");
    arguments = to_qt(ssh_args);
  }
  // Runs in the child between fork and exec: only async-signal-safe calls.
  const int out_fd = out_pipe.write.get();
  const int err_fd = err_pipe.write.get();
  process.setChildProcessModifier([out_fd, err_fd, local] {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      if (null_fd != STDIN_FILENO) ::close(null_fd);
    } else {
      ::close(STDIN_FILENO);
    }
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // A local shell leads its own process group, so that everything it
    // starts can be killed with it.
    if (local) ::setpgid(0, 0);
  });

  process.start(program, arguments);
  if (!process.waitForStarted(-1)) return start_failure(process.errorString().toStdString());
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::min(limit_seconds, kMaxLimitSeconds));
  ChildRecord record(LiveChild{static_cast<pid_t>(process.processId()), local});
  out_pipe.write.reset();
  err_pipe.write.reset();

  std::string out;
  std::string err;
  std::string error_text;
  Wait wait = read_to_end(out_pipe.read.get(), err_pipe.read.get(), out, err, deadline, error_text);
  if (wait == Wait::Done) wait = wait_for_exit(process, deadline);
  if (wait != Wait::Done) {
    kill_child(record.child());
    process.waitForFinished(-1);
    if (wait == Wait::TimedOut) return {timeout_message, -1, RunEnd::TimedOut};
    return {error_text, -1, RunEnd::IoError};
  }

  const bool exited = process.exitStatus() == QProcess::NormalExit;
  return {merge_output(decode_utf8_lossy(out), decode_utf8_lossy(err)), exited ? process.exitCode() : -1,
          exited ? RunEnd::Exited : RunEnd::Signalled};
}

}  // namespace

ScriptOutput ShellRunner::run(const Server& server, const std::string& script, uint64_t limit_seconds) {
  if (server.is_local()) return run_child(true, script, {}, limit_seconds);
  return run_remote_script(server, script, limit_seconds, [](const std::vector<std::string>& args, uint64_t limit) {
    return run_child(false, std::string(), args, limit);
  });
}

Runner& shell_runner() {
  static ShellRunner runner;
  return runner;
}

ScriptOutput run_script(const Server& server, const std::string& script, uint64_t limit_seconds) {
  return shell_runner().run(server, script, limit_seconds);
}

void kill_all_script_children() {
  std::lock_guard lock(children_mutex);
  for (const auto& [key, child] : live_children) kill_child(child);
}

}  // namespace lumivex
