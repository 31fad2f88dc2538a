// The SSH connection registry with a stand-in for this computer's own ssh
// commands: opening a master makes a listening socket where ssh would, and
// `ssh -O stop` can be held. No process starts, so these tests say nothing
// about ssh itself (tests/ssh_reuse_test.cpp does, against the test sshd).
#include "exec/ssh_master.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "exec/spawn.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace lumivex {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

// This computer's ssh commands as the registry sends them: a master opens
// with a socket that listens; a stop is recorded and may be held.
class LocalSsh : public Runner {
 public:
  ~LocalSsh() override {
    for (int fd : sockets_) ::close(fd);
  }
  ScriptOutput run(const Server& server, const std::string& script, uint64_t) override {
    EXPECT_TRUE(server.is_local()) << script;
    std::unique_lock lock(mutex_);
    scripts_.push_back(script);
    if (script.find("'ControlMaster=yes'") != std::string::npos) {
      listen_at(control_path(script));
      return {"", 0, RunEnd::Exited};
    }
    if (script.find("'-O' 'stop'") != std::string::npos) {
      released_.wait(lock, [&] { return !holding_; });
      ++stops_;
    }
    return {"", 0, RunEnd::Exited};
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    released_.notify_all();
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  // The ControlPath of the script, with ssh's %C as it might expand.
  static std::string control_path(const std::string& script) {
    const size_t at = script.find("ControlPath=") + std::strlen("ControlPath=");
    std::string path = script.substr(at, script.find('\'', at) - at);
    return path.replace(path.find("%C"), 2, "c0ffee");
  }
  void listen_at(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    ASSERT_EQ(::listen(fd, 8), 0);
    sockets_.push_back(fd);
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::string> scripts_;
  std::vector<int> sockets_;
  bool holding_ = false;
  int stops_ = 0;
};

Server remote(uint16_t port) {
  Server server;
  server.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  server.kind = "remote";
  server.hostname = "gpu-box";
  server.username = "root";
  server.port = port;
  return server;
}

// Stands for the ssh child of a run: answers at once, noting its arguments.
struct Sessions {
  std::vector<std::vector<std::string>> args;
  ScriptOutput operator()(const std::vector<std::string>& a, uint64_t) {
    args.push_back(a);
    return {"ok\n", 0, RunEnd::Exited};
  }
};

class SshMastersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry looks ssh up on PATH; the stand-in never runs it.
    std::ofstream(bin_ / "ssh") << "#!/bin/sh\nexit 99\n";
    ::chmod((bin_ / "ssh").c_str(), 0755);
  }
  void TearDown() override { EXPECT_EQ(spawn_count(), spawned_before_) << "the registry started a process"; }

  TempDir bin_;
  ScopedEnv path_{"PATH", bin_.path()};
  const uint64_t spawned_before_ = spawn_count();
};

TEST_F(SshMastersTest, ClosingNeverWaitsForSsh) {
  LocalSsh local;
  SshMasters masters(local);
  Sessions sessions;
  auto run = [&](const Server& s) {
    return masters.run(s, "echo ok", 30, [&](const auto& a, uint64_t l) { return sessions(a, l); });
  };
  ASSERT_EQ(run(remote(22)).output, "ok\n");
  ASSERT_EQ(run(remote(2222)).output, "ok\n");
  EXPECT_EQ(masters.open_count(), 2);

  // ssh -O stop hangs: closing a server's masters and turning reuse off both
  // return at once, and the masters take no new session meanwhile.
  local.hold();
  const auto began = Clock::now();
  masters.close(remote(22));
  masters.set_reuse(false);
  EXPECT_LT(Clock::now() - began, 500ms);
  EXPECT_EQ(masters.open_count(), 0);
  EXPECT_EQ(local.stops(), 0);
  ASSERT_EQ(run(remote(22)).output, "ok\n");
  EXPECT_EQ(std::count(sessions.args.back().begin(), sessions.args.back().end(), "ControlMaster=no"), 0)
      << "with reuse off a run connects on its own";

  local.release();
  masters.wait_for_closing();
  EXPECT_EQ(local.stops(), 2);
  EXPECT_FALSE(masters.reuse());
}

TEST_F(SshMastersTest, RunsShareAMasterUntilItsServerIsClosed) {
  LocalSsh local;
  SshMasters masters(local);
  Sessions sessions;
  auto run = [&] {
    return masters.run(remote(22), "echo ok", 30, [&](const auto& a, uint64_t l) { return sessions(a, l); });
  };
  run();
  run();
  EXPECT_EQ(masters.open_count(), 1);
  ASSERT_EQ(sessions.args.size(), 2u);
  EXPECT_EQ(sessions.args[0], sessions.args[1]) << "both runs are sessions of one master";
  masters.close(remote(22));
  run();
  EXPECT_NE(sessions.args[2], sessions.args[0]) << "a new master after the close";
  masters.wait_for_closing();
  EXPECT_EQ(local.stops(), 1);
  // At exit every master is told to exit and the folder goes.
  const std::string folder = masters.folder();
  masters.close_all();
  struct stat info {};
  EXPECT_NE(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(run().output, "Lumivex is quitting; the command was not run.");
}

}  // namespace
}  // namespace lumivex
