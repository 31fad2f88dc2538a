#include "exec/ssh_master.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "exec/command_line.h"
#include "exec/quoting.h"

namespace lumivex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "SSH command timed out";
constexpr const char* kQuitting = "Lumivex is quitting; the command was not run.";
// A control command to a master on this machine answers at once.
constexpr uint64_t kControlLimitSeconds = 5;

// One master connection. Guarded by the registry's mutex.
struct Master {
  uint64_t number = 0;
  bool opening = true;
  bool failed = false;      // opening failed; `failure` says how
  bool retired = false;     // takes no new session; stopped when its last one ends
  ScriptOutput failure;
  std::string socket;       // the literal socket path once open
  int sessions = 0;
  Clock::time_point idle_since = Clock::now();
};
using MasterPtr = std::shared_ptr<Master>;

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<MasterPtr>> masters;  // by connection key
  std::string folder;                                     // created on first use
  uint64_t next_number = 1;
  bool reuse = true;
  bool closing = false;
  int persist_seconds = kDefaultMasterPersistSeconds;
};

void close_at_exit() { close_all_ssh_masters(); }

Registry& registry() {
  static Registry* instance = [] {
    auto* r = new Registry();  // never destroyed: workers may use it until the process ends
    std::atexit(close_at_exit);
    return r;
  }();
  return *instance;
}

// What identifies a connection: ssh's destination, the port and the key as
// ssh gets it.
std::string connection_key(const Server& server) {
  const std::string key = trim_whitespace(server.sshKeyPath);
  return ssh_destination(server) + '\n' + std::to_string(server.port) + '\n' +
         (key.empty() ? std::string() : expand_key_path(key));
}

Server local_machine() {
  Server server;
  server.kind = "local";
  return server;
}

// The ssh that a run of its own would start: the first on the application's
// PATH (local shells get a longer PATH, which must not decide). "" when none.
std::string find_ssh() {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  const std::string list = path;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string dir = end > start ? list.substr(start, end - start) : ".";
    const std::string candidate = dir + "/ssh";
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::string shell_command(const std::string& ssh, const std::vector<std::string>& args) {
  std::string command = "exec " + shell_quote(ssh);
  for (const std::string& arg : args) command += ' ' + shell_quote(arg);
  return command;
}

// Sends `command` to the master on `socket`; the output is not needed.
void control(const std::string& socket, const std::string& command) {
  const std::string ssh = find_ssh();
  if (ssh.empty()) return;
  run_script(local_machine(),
             shell_command(ssh, ssh_control_arguments(socket, command)) + " </dev/null >/dev/null 2>&1",
             kControlLimitSeconds);
}

// The private folder of this process's sockets, created on first use under
// /tmp, which keeps every socket path short (TMPDIR may be long). Caller
// holds the mutex. Empty when it cannot be made.
const std::string& socket_folder(Registry& r) {
  if (r.folder.empty()) {
    char name[] = "/tmp/lumivex-ssh-XXXXXX";  // mkdtemp makes it with mode 0700
    if (::mkdtemp(name)) r.folder = name;
  }
  return r.folder;
}

// The literal path of the socket whose name starts with "<number>-", or "".
std::string find_socket(const std::string& folder, uint64_t number) {
  const std::string prefix = std::to_string(number) + "-";
  std::string found;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(prefix, 0) == 0 && name.find('.') == std::string::npos) {
        found = folder + "/" + name;
        break;
      }
    }
    ::closedir(dir);
  }
  return found;
}

// The last `most` bytes of the file at `path` (ssh's reason for failing
// comes last; a server's banners before it may be long).
std::string read_file_end(const std::string& path, size_t most) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  const std::streamoff start = size > static_cast<std::streamoff>(most) ? size - static_cast<std::streamoff>(most) : 0;
  in.seekg(start);
  std::string text(static_cast<size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

bool socket_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether a master listens on `path`: a master that was killed leaves its
// socket file behind, and ssh would then say so on every run.
bool master_listens(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socket_exists(path);
  const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return listening;
}

// The run's output without ssh's note that the master had gone just before
// the run started (ssh then connected on its own, and the script ran).
std::string without_socket_note(std::string output, const std::string& socket) {
  const std::string note = "Control socket connect(" + socket + "): ";
  for (size_t at = output.find(note); at != std::string::npos; at = output.find(note, at)) {
    const size_t end = output.find('\n', at);
    output.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return output;
}

uint64_t seconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint64_t>(left) : 0;
}

// Whether a master idle since `since` may be about to end by itself: it is
// then left to expire rather than given a session that could lose the race.
bool near_expiry(const Master& master, int persist_seconds, Clock::time_point now) {
  const auto margin = std::chrono::seconds(std::max(1, persist_seconds / 6));
  return master.sessions == 0 && now - master.idle_since >= std::chrono::seconds(persist_seconds) - margin;
}

// A master the run ended up with: a session on an open master, a failure of
// the opening to report, or nothing (connect on its own).
struct Lease {
  MasterPtr master;
  std::optional<ScriptOutput> failure;
};

// Opens `master` (which the caller registered as opening) and records how
// that went. Runs without the mutex.
void open_master(Registry& r, const Server& server, const MasterPtr& master, const std::string& folder,
                 const std::string& ssh, int persist_seconds, Clock::time_point deadline) {
  const std::string path_template = folder + "/" + std::to_string(master->number) + "-%C";
  const std::string error_file = folder + "/" + std::to_string(master->number) + ".err";
  // Detached, with every standard stream away from the run's pipes: a master
  // that kept them would keep this run from ever seeing their end.
  const std::string script = shell_command(ssh, ssh_master_arguments(server, path_template, persist_seconds)) +
                             " </dev/null >/dev/null 2>" + shell_quote(error_file);
  const ScriptOutput opened = run_script(local_machine(), script, std::max<uint64_t>(1, seconds_left(deadline)));
  const std::string errors = decode_utf8_lossy(read_file_end(error_file, 65536));
  ::unlink(error_file.c_str());
  const std::string socket = opened.code == 0 ? find_socket(folder, master->number) : std::string();

  std::lock_guard lock(r.mutex);
  master->opening = false;
  if (!socket.empty()) {
    master->socket = socket;
    master->idle_since = Clock::now();
  } else {
    master->failed = true;
    if (opened.code == 255) {
      master->failure = {errors, 255, RunEnd::Exited};  // what ssh said about the connection
    } else if (Clock::now() >= deadline) {
      master->failure = {kTimedOut, -1, RunEnd::TimedOut};
    } else {
      master->failure = {"", -1, RunEnd::FailedToStart};  // no word from ssh: the run connects on its own
    }
    auto& list = r.masters[connection_key(server)];
    list.erase(std::remove(list.begin(), list.end(), master), list.end());
  }
  r.changed.notify_all();
}

// Finds or opens a master with a free session for `server` and takes the
// session, waiting while every allowed master is busy. Returns an empty lease
// when the run should connect on its own.
Lease take_session(Registry& r, const Server& server, Clock::time_point deadline) {
  const std::string key = connection_key(server);
  std::unique_lock lock(r.mutex);
  for (;;) {
    if (r.closing || !r.reuse) return {};
    auto& list = r.masters[key];
    const auto now = Clock::now();
    // Masters whose socket has gone (ended, killed) or that are about to
    // expire take no new sessions.
    for (const MasterPtr& m : list) {
      if (!m->opening && !m->retired && (near_expiry(*m, r.persist_seconds, now) || !master_listens(m->socket))) {
        m->retired = true;
      }
    }
    list.erase(std::remove_if(list.begin(), list.end(), [](const MasterPtr& m) { return m->retired; }),
               list.end());
    for (const MasterPtr& m : list) {
      if (!m->opening && m->sessions < kSessionsPerMaster) {
        ++m->sessions;
        return {m, std::nullopt};
      }
    }
    // Another run is opening one: wait for it rather than open another.
    auto opening = std::find_if(list.begin(), list.end(), [](const MasterPtr& m) { return m->opening; });
    if (opening != list.end()) {
      const MasterPtr awaited = *opening;
      if (!r.changed.wait_until(lock, deadline, [&] { return !awaited->opening || r.closing; })) {
        return {nullptr, ScriptOutput{kTimedOut, -1, RunEnd::TimedOut}};
      }
      // Its failure is this run's too, unless it only ran out of its own
      // caller's time; then this run tries again (opening or waiting anew).
      if (awaited->failed && awaited->failure.code == 255) return {nullptr, awaited->failure};
      if (awaited->failed && awaited->failure.end != RunEnd::TimedOut) return {};
      continue;
    }
    if (static_cast<int>(list.size()) >= kMastersPerConnection) {
      // Every master is busy: wait for a session to end, so that a burst of
      // runs neither floods the server with logins nor the machine with ssh.
      if (r.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        return {nullptr, ScriptOutput{kTimedOut, -1, RunEnd::TimedOut}};
      }
      continue;
    }
    const std::string folder = socket_folder(r);
    const std::string ssh = find_ssh();
    if (folder.empty() || ssh.empty()) return {};
    auto master = std::make_shared<Master>();
    master->number = r.next_number++;
    list.push_back(master);
    const int persist = r.persist_seconds;
    lock.unlock();
    open_master(r, server, master, folder, ssh, persist, deadline);
    lock.lock();
    if (master->failed) {
      if (master->failure.code == 255 || master->failure.end == RunEnd::TimedOut) return {nullptr, master->failure};
      return {};
    }
    if (master->retired) {
      // Closed while it opened (its server changed): not for new runs.
      const std::string socket = master->socket;
      lock.unlock();
      control(socket, "stop");
      return {};
    }
    ++master->sessions;
    return {master, std::nullopt};
  }
}

// Ends the session of a run. A master that could not take it is left alone
// from then on (it has ended, or is ending).
void give_back(Registry& r, const MasterPtr& master, bool broken) {
  std::lock_guard lock(r.mutex);
  --master->sessions;
  master->idle_since = Clock::now();
  if (broken && !master->retired) {
    master->retired = true;
    for (auto& [key, list] : r.masters) list.erase(std::remove(list.begin(), list.end(), master), list.end());
  }
  r.changed.notify_all();
}

// ssh's words when the master could not take the session: nothing of the
// script has run, so trying again is safe.
bool master_refused(const ScriptOutput& run) {
  return run.code == 255 && (contains(run.output, "mux_client_hello_exchange") ||
                             contains(run.output, "mux_client_request_session") ||
                             contains(run.output, "master hello exchange failed"));
}

}  // namespace

ScriptOutput run_remote_script(const Server& server, const std::string& script, uint64_t limit_seconds,
                               const SshChildRun& run_ssh) {
  Registry& r = registry();
  const auto deadline = Clock::now() + std::chrono::seconds(std::min<uint64_t>(limit_seconds, 100ull * 365 * 86400));
  Lease lease = take_session(r, server, deadline);
  {
    std::lock_guard lock(r.mutex);
    if (r.closing) return {kQuitting, -1, RunEnd::FailedToStart};
  }
  if (lease.failure) return *lease.failure;
  if (!lease.master) return run_ssh(ssh_arguments(server, script), seconds_left(deadline));

  ScriptOutput result = run_ssh(ssh_session_arguments(server, script, lease.master->socket),
                                std::max<uint64_t>(1, seconds_left(deadline)));
  const bool refused = master_refused(result);
  give_back(r, lease.master, refused);
  if (!refused) {
    result.output = without_socket_note(std::move(result.output), lease.master->socket);
    return result;
  }
  // The master went away just then: once more, on a connection of its own.
  const uint64_t left = seconds_left(deadline);
  if (left == 0) return {kTimedOut, -1, RunEnd::TimedOut};
  return run_ssh(ssh_arguments(server, script), left);
}

void set_ssh_reuse(bool on) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.reuse == on) return;
    r.reuse = on;
  }
  if (!on) {
    std::vector<std::string> sockets;
    {
      std::lock_guard lock(r.mutex);
      for (auto& [key, list] : r.masters) {
        for (const MasterPtr& m : list) {
          m->retired = true;
          if (!m->opening) sockets.push_back(m->socket);
        }
      }
      r.masters.clear();
    }
    for (const std::string& socket : sockets) control(socket, "stop");
  }
}

bool ssh_reuse() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.reuse;
}

void set_ssh_master_persist_seconds(int seconds) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.persist_seconds = std::max(1, seconds);
}

void close_ssh_masters(const Server& server) {
  if (server.is_local()) return;
  Registry& r = registry();
  std::vector<std::string> sockets;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.masters.find(connection_key(server));
    if (it == r.masters.end()) return;
    for (const MasterPtr& m : it->second) {
      m->retired = true;  // one still opening is stopped by its opener
      if (!m->opening) sockets.push_back(m->socket);
    }
    r.masters.erase(it);
  }
  for (const std::string& socket : sockets) control(socket, "stop");
}

void close_all_ssh_masters() {
  Registry& r = registry();
  std::string folder;
  {
    std::lock_guard lock(r.mutex);
    r.closing = true;
    for (auto& [key, list] : r.masters) {
      for (const MasterPtr& m : list) m->retired = true;
    }
    r.masters.clear();
    folder = r.folder;
    r.changed.notify_all();
  }
  if (folder.empty()) return;
  // Every socket in the folder, also of a master whose opener was cut short.
  std::vector<std::string> sockets;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") sockets.push_back(folder + "/" + name);
    }
    ::closedir(dir);
  }
  std::vector<std::thread> closers;
  for (const std::string& path : sockets) {
    if (socket_exists(path)) {
      closers.emplace_back([path] { control(path, "exit"); });
    }
  }
  for (std::thread& t : closers) t.join();
  for (const std::string& path : sockets) ::unlink(path.c_str());
  ::rmdir(folder.c_str());
}

std::string ssh_master_folder() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.folder;
}

int open_ssh_master_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  int count = 0;
  for (const auto& [key, list] : r.masters) count += static_cast<int>(list.size());
  return count;
}

bool same_ssh_connection(const Server& a, const Server& b) {
  if (a.is_local() || b.is_local()) return a.is_local() == b.is_local();
  return connection_key(a) == connection_key(b);
}

}  // namespace lumivex
