#include "exec/ssh_forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "exec/command_line.h"
#include "exec/control_socket.h"
#include "exec/spawn.h"

namespace lumivex {
namespace {

using Clock = std::chrono::steady_clock;

// How often the supervisor looks at its children.
constexpr auto kLookEvery = std::chrono::milliseconds(300);
// The longest wait before a failed forward is tried again.
constexpr auto kLongestRetryWait = std::chrono::seconds(30);
// A forward that ran this long before it ended starts its waits afresh.
constexpr auto kSteadyRun = std::chrono::seconds(60);
// How long after its start a forward is tried once, so that a server that
// refuses forwarding shows before a client finds out.
constexpr auto kTryAfter = std::chrono::seconds(2);
// How much of ssh's message file a problem text is taken from.
constexpr size_t kMessageTail = 4096;

// One forward: the ssh that carries 127.0.0.1:local here to 127.0.0.1:remote
// on the server. Guarded by the registry's mutex.
struct Forward {
  Server server;
  uint16_t remote = 0;
  uint16_t local = 0;
  pid_t pid = 0;  // the running ssh, 0 while none runs
  std::string messages;  // ssh's message file (-E)
  std::string problem;   // why the last ssh ended or did not start
  int failures = 0;      // ends in a row, for the wait before the next start
  bool tried = false;    // one connection was made through this ssh
  Clock::time_point started;
  Clock::time_point next_start;
};

using Key = std::pair<std::string, uint16_t>;  // server id, remote port

// The last meaningful lines ssh wrote, as one short text.
std::string last_messages(const std::string& path) {
  std::vector<std::string> lines;
  for (const std::string& line : text_lines(decode_utf8_lossy(read_file_end(path, kMessageTail)))) {
    const std::string trimmed = trim_whitespace(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : " ") + line;
  return text.size() > 600 ? text.substr(0, 600) : text;
}

// Binds 127.0.0.1:`port` as ssh does (address reuse on) and answers the
// port it got, 0 when the bind failed.
// Opens and at once closes a connection to 127.0.0.1:`port`: ssh then asks
// the server for a channel, and says in its messages when that is refused.
void touch_loopback_port(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
}

uint16_t try_loopback_port(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  uint16_t got = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) got = ntohs(address.sin_port);
  }
  ::close(fd);
  return got;
}

}  // namespace

uint16_t free_loopback_port(uint16_t preferred) {
  if (preferred != 0) {
    if (uint16_t port = try_loopback_port(preferred)) return port;
  }
  return try_loopback_port(0);
}

struct SshForwards::State {
  explicit State(Launch how) : launch(std::move(how)) {}

  Launch launch;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<Key, Forward> forwards;
  std::string folder;  // of the message files, made with the first forward
  uint64_t next_number = 1;
  bool stopped = false;
  std::thread supervisor;

  // Starts the ssh of `f`, on its local port while that is free. Caller
  // holds the mutex.
  void start(Forward& f) {
    f.local = free_loopback_port(f.local);
    if (f.local == 0) {
      fail(f, "No free port on this computer's 127.0.0.1 for the forward.");
      return;
    }
    if (folder.empty()) folder = make_socket_folder();
    if (f.messages.empty() && !folder.empty()) f.messages = folder + "/" + std::to_string(next_number++) + ".log";
    if (!f.messages.empty()) ::close(::open(f.messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Result<pid_t> pid = launch(ssh_forward_arguments(f.server, f.local, f.remote, f.messages));
    if (!pid) {
      fail(f, "Unable to start SSH for the forward: " + pid.error());
      return;
    }
    f.pid = *pid;
    f.started = Clock::now();
    f.tried = false;
    if (!supervisor.joinable()) supervisor = std::thread([this] { supervise(); });
    wake.notify_all();
  }

  // Records why `f` is not running and when to try again. Caller holds the
  // mutex.
  void fail(Forward& f, std::string why) {
    f.pid = 0;
    f.problem = std::move(why);
    const auto now = Clock::now();
    ++f.failures;
    const auto wait = std::min<Clock::duration>(std::chrono::seconds(1) * (1 << std::min(f.failures - 1, 5)),
                                                kLongestRetryWait);
    f.next_start = now + wait;
  }

  // Reaps the ssh children that ended and starts again those due, until the
  // registry stops.
  void supervise() {
    std::unique_lock lock(mutex);
    while (!stopped) {
      const auto now = Clock::now();
      for (auto& [key, f] : forwards) {
        if (f.pid > 0) {
          int status = 0;
          if (wait_retrying(f.pid, &status, WNOHANG) != f.pid) {
            if (!f.tried && now - f.started >= kTryAfter) {
              f.tried = true;
              touch_loopback_port(f.local);
            }
            continue;
          }
          std::string said = f.messages.empty() ? std::string() : last_messages(f.messages);
          if (said.empty()) {
            said = WIFEXITED(status) ? "SSH ended with status " + std::to_string(WEXITSTATUS(status)) + "."
                                     : std::string("SSH was ended by a signal.");
          }
          if (now - f.started >= kSteadyRun) f.failures = 0;
          fail(f, "The forward to port " + std::to_string(f.remote) + " on the server ended: " + said);
        } else if (now >= f.next_start) {
          start(f);
        }
      }
      wake.wait_for(lock, kLookEvery);
    }
    // stop_all has signalled every child: reap them.
    for (auto& [key, f] : forwards) {
      int status = 0;
      if (f.pid > 0) wait_retrying(f.pid, &status, 0);
      f.pid = 0;
    }
  }

  // Ends the ssh of `f` and reaps it (ssh exits at once on SIGTERM). Caller
  // holds the mutex, so the supervisor cannot reap the pid in between.
  static void end(Forward& f) {
    if (f.pid <= 0) return;
    ::kill(-f.pid, SIGTERM);
    int status = 0;
    wait_retrying(f.pid, &status, 0);
    f.pid = 0;
  }

  void remove(std::map<Key, Forward>::iterator it) {
    end(it->second);
    if (!it->second.messages.empty()) ::unlink(it->second.messages.c_str());
    forwards.erase(it);
  }
};

SshForwards::Launch SshForwards::spawn_ssh() {
  return [](const std::vector<std::string>& args) -> Result<pid_t> {
    SpawnRequest request;
    request.program = "ssh";
    request.search_path = true;
    request.args = args;
    Result<SpawnedProcess> process = spawn_process(request);
    if (!process) return fail(process.error());
    return process->release();
  };
}

SshForwards::SshForwards(Launch launch) : state_(std::make_shared<State>(std::move(launch))) {}

SshForwards::~SshForwards() {
  stop_all();
  if (state_->supervisor.joinable()) state_->supervisor.join();
}

std::optional<uint16_t> SshForwards::ensure(const Server& server, uint16_t remote_port) {
  State& s = *state_;
  if (server.is_local() || remote_port == 0 || !s.launch) return std::nullopt;
  std::lock_guard lock(s.mutex);
  if (s.stopped) return std::nullopt;
  const Key key{server.id, remote_port};
  auto it = s.forwards.find(key);
  if (it == s.forwards.end()) {
    Forward& f = s.forwards[key];
    f.server = server;
    f.remote = remote_port;
    s.start(f);
    it = s.forwards.find(key);
  }
  if (it->second.local == 0) return std::nullopt;
  return it->second.local;
}

std::optional<uint16_t> SshForwards::find(const Server& server, uint16_t remote_port) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->forwards.find({server.id, remote_port});
  if (it == state_->forwards.end() || it->second.local == 0) return std::nullopt;
  return it->second.local;
}

std::string SshForwards::problem(const Server& server, uint16_t remote_port) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->forwards.find({server.id, remote_port});
  if (it == state_->forwards.end()) return "";
  const Forward& f = it->second;
  if (f.pid == 0) return f.problem;
  // A server that refuses forwarding takes the connection and then refuses
  // each channel; ssh keeps running and says so per connection.
  const std::string said = f.messages.empty() ? std::string() : last_messages(f.messages);
  if (contains(said, "administratively prohibited")) {
    return "The server refuses port forwarding (AllowTcpForwarding in its sshd_config): " + said;
  }
  return "";
}

void SshForwards::retain(const Server& server, const std::set<uint16_t>& keep) {
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->forwards.begin(); it != state_->forwards.end();) {
    auto next = std::next(it);
    if (it->first.first == server.id && !keep.count(it->first.second)) state_->remove(it);
    it = next;
  }
}

void SshForwards::close(const std::string& server_id) {
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->forwards.begin(); it != state_->forwards.end();) {
    auto next = std::next(it);
    if (it->first.first == server_id) state_->remove(it);
    it = next;
  }
}

void SshForwards::stop_all() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopped) return;
  s.stopped = true;
  // Only signals: the children end by themselves and the supervisor, or
  // the system at exit, reaps them.
  for (auto& [key, f] : s.forwards) {
    if (f.pid > 0) ::kill(-f.pid, SIGTERM);
    if (!f.messages.empty()) ::unlink(f.messages.c_str());
  }
  if (!s.folder.empty()) ::rmdir(s.folder.c_str());
  s.wake.notify_all();
}

int SshForwards::open_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped ? 0 : static_cast<int>(state_->forwards.size());
}

pid_t SshForwards::pid_of(const Server& server, uint16_t remote_port) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->forwards.find({server.id, remote_port});
  return it == state_->forwards.end() ? 0 : it->second.pid;
}

}  // namespace lumivex
