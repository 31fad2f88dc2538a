#include "exec/ssh_master.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "exec/command_line.h"
#include "exec/control_socket.h"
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

std::string shell_command(const std::string& ssh, const std::vector<std::string>& args) {
  std::string command = "exec " + shell_quote(ssh);
  for (const std::string& arg : args) command += ' ' + shell_quote(arg);
  return command;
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

// ssh's words when the master could not take the session: nothing of the
// script has run, so trying again is safe.
bool master_refused(const ScriptOutput& run) {
  return run.code == 255 && (contains(run.output, "mux_client_hello_exchange") ||
                             contains(run.output, "mux_client_request_session") ||
                             contains(run.output, "master hello exchange failed"));
}

// A master the run ended up with: a session on an open master, a failure of
// the opening to report, or nothing (connect on its own).
struct Lease {
  MasterPtr master;
  std::optional<ScriptOutput> failure;
};

}  // namespace

struct SshMasters::State {
  explicit State(Runner& runner) : local(runner) {}

  Runner& local;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<MasterPtr>> masters;  // by connection key
  std::string folder;                                     // created on first use
  uint64_t next_number = 1;
  bool reuse = true;
  bool closing = false;
  int persist_seconds = kDefaultMasterPersistSeconds;
  // Sockets of retired masters waiting to be stopped by `closer`, and how
  // many stops are asked for or under way.
  std::deque<std::string> to_stop;
  int stops_pending = 0;
  mutable std::condition_variable stops_changed;
  std::thread closer;

  // Sends `command` to the master on `socket`; the output is not needed.
  void control(const std::string& socket, const std::string& command) {
    const std::string ssh = find_ssh();
    if (ssh.empty()) return;
    local.run(local_machine(),
              shell_command(ssh, ssh_control_arguments(socket, command)) + " </dev/null >/dev/null 2>&1",
              kControlLimitSeconds);
  }

  // Retires every master of `list` and hands the open ones to the closer.
  // Caller holds the mutex.
  void retire(const std::vector<MasterPtr>& list) {
    for (const MasterPtr& m : list) {
      m->retired = true;  // one still opening is stopped by its opener
      if (!m->opening) {
        to_stop.push_back(m->socket);
        ++stops_pending;
      }
    }
    if (!to_stop.empty() && !closer.joinable()) closer = std::thread([this] { stop_retired(); });
    stops_changed.notify_all();
  }

  // The closer: stops retired masters one by one until the registry closes.
  void stop_retired() {
    std::unique_lock lock(mutex);
    for (;;) {
      stops_changed.wait(lock, [&] { return closing || !to_stop.empty(); });
      if (closing) break;
      const std::string socket = std::move(to_stop.front());
      to_stop.pop_front();
      lock.unlock();
      control(socket, "stop");
      lock.lock();
      --stops_pending;
      stops_changed.notify_all();
    }
    stops_pending -= static_cast<int>(to_stop.size());  // close_all exits them instead
    to_stop.clear();
    stops_changed.notify_all();
  }

  // The private socket folder, made on first use. Caller holds the mutex.
  const std::string& socket_folder() {
    if (folder.empty()) folder = make_socket_folder();
    return folder;
  }

  void open_master(const Server& server, const MasterPtr& master, const std::string& folder_path,
                   const std::string& ssh, int persist, Clock::time_point deadline);
  Lease take_session(const Server& server, Clock::time_point deadline);
  void give_back(const MasterPtr& master, bool broken);
};

// Opens `master` (which the caller registered as opening) and records how
// that went. Runs without the mutex.
void SshMasters::State::open_master(const Server& server, const MasterPtr& master, const std::string& folder_path,
                                    const std::string& ssh, int persist, Clock::time_point deadline) {
  const std::string path_template = folder_path + "/" + std::to_string(master->number) + "-%C";
  const std::string error_file = folder_path + "/" + std::to_string(master->number) + ".err";
  // Detached, with every standard stream away from the run's pipes: a master
  // that kept them would keep this run from ever seeing their end.
  const std::string script = shell_command(ssh, ssh_master_arguments(server, path_template, persist)) +
                             " </dev/null >/dev/null 2>" + shell_quote(error_file);
  const ScriptOutput opened = local.run(local_machine(), script, std::max<uint64_t>(1, seconds_left(deadline)));
  const std::string errors = decode_utf8_lossy(read_file_end(error_file, 65536));
  ::unlink(error_file.c_str());
  const std::string socket = opened.code == 0 ? find_socket(folder_path, master->number) : std::string();

  std::lock_guard lock(mutex);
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
    auto& list = masters[connection_key(server)];
    list.erase(std::remove(list.begin(), list.end(), master), list.end());
  }
  changed.notify_all();
}

// Finds or opens a master with a free session for `server` and takes the
// session, waiting while every allowed master is busy. Returns an empty lease
// when the run should connect on its own.
Lease SshMasters::State::take_session(const Server& server, Clock::time_point deadline) {
  const std::string key = connection_key(server);
  std::unique_lock lock(mutex);
  for (;;) {
    if (closing || !reuse) return {};
    auto& list = masters[key];
    const auto now = Clock::now();
    // Masters whose socket has gone (ended, killed) or that are about to
    // expire take no new sessions.
    for (const MasterPtr& m : list) {
      if (!m->opening && !m->retired && (near_expiry(*m, persist_seconds, now) || !master_listens(m->socket))) {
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
      if (!changed.wait_until(lock, deadline, [&] { return !awaited->opening || closing; })) {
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
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        return {nullptr, ScriptOutput{kTimedOut, -1, RunEnd::TimedOut}};
      }
      continue;
    }
    const std::string folder_path = socket_folder();
    const std::string ssh = find_ssh();
    if (folder_path.empty() || ssh.empty()) return {};
    auto master = std::make_shared<Master>();
    master->number = next_number++;
    list.push_back(master);
    const int persist = persist_seconds;
    lock.unlock();
    open_master(server, master, folder_path, ssh, persist, deadline);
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
void SshMasters::State::give_back(const MasterPtr& master, bool broken) {
  std::lock_guard lock(mutex);
  --master->sessions;
  master->idle_since = Clock::now();
  if (broken && !master->retired) {
    master->retired = true;
    for (auto& [key, list] : masters) list.erase(std::remove(list.begin(), list.end(), master), list.end());
  }
  changed.notify_all();
}

SshMasters::SshMasters(Runner& local) : state_(std::make_unique<State>(local)) {}

SshMasters::~SshMasters() { close_all(); }

ScriptOutput SshMasters::run(const Server& server, const std::string& script, uint64_t limit_seconds,
                             const SshChildRun& run_ssh) {
  State& s = *state_;
  const auto deadline = Clock::now() + std::chrono::seconds(std::min<uint64_t>(limit_seconds, 100ull * 365 * 86400));
  Lease lease = s.take_session(server, deadline);
  {
    std::lock_guard lock(s.mutex);
    if (s.closing) return {kQuitting, -1, RunEnd::FailedToStart};
  }
  if (lease.failure) return *lease.failure;
  if (!lease.master) return run_ssh(ssh_arguments(server, script), seconds_left(deadline));

  ScriptOutput result = run_ssh(ssh_session_arguments(server, script, lease.master->socket),
                                std::max<uint64_t>(1, seconds_left(deadline)));
  const bool refused = master_refused(result);
  s.give_back(lease.master, refused);
  if (!refused) {
    result.output = without_socket_note(std::move(result.output), lease.master->socket);
    return result;
  }
  // The master went away just then: once more, on a connection of its own.
  const uint64_t left = seconds_left(deadline);
  if (left == 0) return {kTimedOut, -1, RunEnd::TimedOut};
  return run_ssh(ssh_arguments(server, script), left);
}

void SshMasters::set_reuse(bool on) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.reuse == on) return;
  s.reuse = on;
  if (on) return;
  for (auto& [key, list] : s.masters) s.retire(list);
  s.masters.clear();
}

bool SshMasters::reuse() const {
  std::lock_guard lock(state_->mutex);
  return state_->reuse;
}

void SshMasters::set_persist_seconds(int seconds) {
  std::lock_guard lock(state_->mutex);
  state_->persist_seconds = std::max(1, seconds);
}

void SshMasters::close(const Server& server) {
  if (server.is_local()) return;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto it = s.masters.find(connection_key(server));
  if (it == s.masters.end()) return;
  s.retire(it->second);
  s.masters.erase(it);
}

void SshMasters::close_all() {
  State& s = *state_;
  std::string folder;
  {
    std::lock_guard lock(s.mutex);
    s.closing = true;
    for (auto& [key, list] : s.masters) {
      for (const MasterPtr& m : list) m->retired = true;
    }
    s.masters.clear();
    folder = s.folder;
    s.changed.notify_all();
    s.stops_changed.notify_all();
  }
  if (s.closer.joinable()) s.closer.join();
  if (folder.empty()) return;
  // Every socket in the folder, also of a master whose opener was cut short.
  const std::vector<std::string> paths = folder_entries(folder);
  std::vector<std::thread> closers;
  for (const std::string& path : paths) {
    if (socket_exists(path)) closers.emplace_back([&s, path] { s.control(path, "exit"); });
  }
  for (std::thread& t : closers) t.join();
  for (const std::string& path : paths) ::unlink(path.c_str());
  ::rmdir(folder.c_str());
}

std::string SshMasters::folder() const {
  std::lock_guard lock(state_->mutex);
  return state_->folder;
}

int SshMasters::open_count() const {
  std::lock_guard lock(state_->mutex);
  int count = 0;
  for (const auto& [key, list] : state_->masters) count += static_cast<int>(list.size());
  return count;
}

void SshMasters::wait_for_closing() const {
  std::unique_lock lock(state_->mutex);
  state_->stops_changed.wait(lock, [&] { return state_->stops_pending == 0; });
}

bool same_ssh_connection(const Server& a, const Server& b) {
  if (a.is_local() || b.is_local()) return a.is_local() == b.is_local();
  return connection_key(a) == connection_key(b);
}

}  // namespace lumivex
