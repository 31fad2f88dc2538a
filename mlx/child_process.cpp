#include "mlx/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "exec/spawn.h"

namespace lumivex {

namespace child_process_detail {

// The shared part of a child: its pid and how far it is from being reaped.
// Running: signals may be sent. Reaping: already killed, the owner waits
// for it. Reaped: the pid may belong to someone else now; hands off.
struct Core {
  enum class Phase { Running, Reaping, Reaped };
  std::mutex mutex;
  pid_t pid = 0;
  Phase phase = Phase::Running;
  std::string status;  // set once reaped
};

}  // namespace child_process_detail

using child_process_detail::Core;

namespace {

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* name = signal_name(sig)) text += std::string(" (") + name + ")";
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

void KillSwitch::fire() const {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  if (core_->phase == Core::Phase::Running) ::kill(-core_->pid, SIGKILL);
}

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args) {
  SpawnRequest request;
  request.program = program;
  request.args = args;
  Result<SpawnedProcess> process = spawn_process(request);
  if (!process) return process.failure();
  auto core = std::make_shared<Core>();
  core->pid = process->release();
  return ChildProcess(std::move(core));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (core_) kill_and_wait();
  core_.reset();
}

pid_t ChildProcess::pid() const { return core_ ? core_->pid : 0; }

std::optional<std::string> ChildProcess::exit_status() {
  if (!core_) return std::nullopt;
  std::lock_guard lock(core_->mutex);
  if (core_->phase == Core::Phase::Reaped) return core_->status;
  if (core_->phase != Core::Phase::Running) return std::nullopt;
  int status = 0;
  if (wait_retrying(core_->pid, &status, WNOHANG) != core_->pid) return std::nullopt;
  core_->phase = Core::Phase::Reaped;
  core_->status = describe_wait_status(status);
  return core_->status;
}

void ChildProcess::kill_and_wait() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->phase != Core::Phase::Running) return;
    if (::kill(-core_->pid, SIGKILL) != 0) {
      // Nothing to wait for; the pid is not ours to signal again.
      core_->phase = Core::Phase::Reaped;
      return;
    }
    core_->phase = Core::Phase::Reaping;
  }
  // Until this wait returns the pid cannot be reused, so kill switches that
  // see Reaping simply stay quiet.
  int status = 0;
  const bool reaped = wait_retrying(core_->pid, &status, 0) == core_->pid;
  std::lock_guard lock(core_->mutex);
  core_->phase = Core::Phase::Reaped;
  if (reaped) core_->status = describe_wait_status(status);
}

void ChildProcess::kill_without_wait() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  if (core_->phase == Core::Phase::Running) ::kill(-core_->pid, SIGKILL);
  core_->phase = Core::Phase::Reaped;
}

}  // namespace lumivex
