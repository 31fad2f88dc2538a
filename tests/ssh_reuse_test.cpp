// SSH connection reuse against the real test sshd: how many connections the
// commands open, when a master is closed, and that a host key is checked
// again once its master is gone. Each test logs in with a key of its own, so
// that it counts only its own logins in the shared sshd's log while other
// tests run at the same time.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "commands/command_table.h"
#include "settings/settings_json.h"
#include "exec/shell_runner.h"
#include "exec/ssh_master.h"
#include "support/shell.h"
#include "support/ssh_host.h"
#include "support/ssh_login_key.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace lumivex {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

Server local_machine() {
  Server server;
  server.kind = "local";
  return server;
}

std::string local(const std::string& script) {
  const ScriptOutput result = run_script(local_machine(), script, 30);
  EXPECT_EQ(result.code, 0) << script << "\n" << result.output;
  return result.output;
}

Server server_with(const TestKey& key, Server server = ssh_test_server()) {
  server.sshKeyPath = key.path();
  return server;
}

struct App {
  explicit App(std::vector<Server> servers) {
    Settings settings;
    settings.servers = std::move(servers);
    settings.selectedServerId = settings.servers.front().id;
    settings.vllm = default_vllm_settings();
    settings.mlx = default_mlx_settings();
    state = std::make_unique<AppState>(dir.path(), PlatformInfo{"linux", "", false, false}, settings);
    table = std::make_unique<CommandTable>(*state);
    register_all_commands(*table);
  }
  // The four checks of one server at once, as the page's "Check All" starts them.
  void check_all(const std::string& id) {
    std::vector<std::thread> threads;
    std::vector<CommandResult> answers(4, fail(""));
    const char* checks[] = {"test_connection", "check_docker", "check_model", "check_gpu"};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] { answers[i] = table->call(checks[i], Json{{"serverId", id}}); });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(answers[0].has_value()) << answers[0].error();
    EXPECT_EQ((*answers[0])["ok"], true) << answers[0]->dump();
  }
  CommandResult save(const Settings& settings) {
    return table->call("save_settings", Json{{"settings", settings_to_json(settings)}});
  }
  bool connected(const std::string& id) {
    CommandResult answer = table->call("test_connection", Json{{"serverId", id}});
    return answer && (*answer)["ok"] == true;
  }
  TempDir dir;
  std::unique_ptr<AppState> state;
  std::unique_ptr<CommandTable> table;
};

TEST(SshReuse, ThreeCheckAllsInARowOpenOneConnection) {
  TestKey key;
  const Server server = server_with(key);
  App app({server});
  for (int round = 0; round < 3; ++round) app.check_all(server.id);
  EXPECT_EQ(key.logins_after_settling(1), 1);
  EXPECT_EQ(key.masters(), 1);
}

TEST(SshReuse, ReuseOffGivesEveryRunItsOwnConnection) {
  TestKey key;
  const Server server = server_with(key);
  App app({server});
  Settings settings = app.state->settings();
  settings.reuseSshConnections = false;
  ASSERT_TRUE(app.save(settings).has_value());
  // A check may run more than one script: at least one login per check.
  for (int round = 0; round < 2; ++round) app.check_all(server.id);
  const int own = key.logins_after_settling(8);
  EXPECT_GE(own, 8);
  EXPECT_EQ(key.masters(), 0);
  settings.reuseSshConnections = true;
  ASSERT_TRUE(app.save(settings).has_value());
  app.check_all(server.id);
  EXPECT_EQ(key.logins_after_settling(own + 1), own + 1);
  EXPECT_EQ(key.masters(), 1);
}

// Each change of a connection field (or the server's removal) closes the
// master at once; the next run connects afresh with the new fields.
TEST(SshReuse, ChangingTheConnectionInSettingsClosesTheMaster) {
  const Server base = ssh_test_server();
  const Server other_port = ssh_test_server_without_docker();  // same host key and keys, another port
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    bool removed;
  };
  const Case cases[] = {
      {"port", [&](Settings& s) { s.servers[0].port = other_port.port; }, false},
      {"user", [&](Settings& s) { s.servers[0].username = ""; }, false},  // the tests log in as root either way
      {"removal", [&](Settings& s) { s.servers.erase(s.servers.begin()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestKey key;
    Server server = server_with(key, base);
    Server spare = server_with(key, base);
    spare.id = "11111111-2222-4333-8444-555555555555";
    spare.name = "Spare";
    spare.port = other_port.port;
    App app({server, spare});
    ASSERT_TRUE(app.connected(server.id));
    ASSERT_TRUE(app.connected(server.id));
    EXPECT_EQ(key.masters(), 1);
    // A save that changes nothing of the connection keeps the master.
    Settings settings = app.state->settings();
    settings.servers[0].name = "Renamed";
    settings.servers[0].modelsDirectory = "/srv/other";
    ASSERT_TRUE(app.save(settings).has_value());
    EXPECT_EQ(key.masters(), 1);

    c.change(settings);
    ASSERT_TRUE(app.save(settings).has_value());
    EXPECT_TRUE(key.masters_become(0));
    const int before = key.logins_after_settling(1);
    EXPECT_EQ(before, 1);
    if (!c.removed) {
      ASSERT_TRUE(app.connected(server.id));
      EXPECT_EQ(key.logins_after_settling(2), 2);
    }
  }
}

// A host key that changes while the application runs is checked again as
// soon as the master opened before the change is gone.
TEST(SshReuse, ChangedHostKeyIsRefusedOnceTheMasterIsGone) {
  TestKey key;
  // Host-key entries of this test's own: a name and port no other test uses.
  Server server = server_with(key, ssh_test_server_without_docker());
  server.hostname = "localhost";
  const std::string entry = "[localhost]:" + std::to_string(server.port);
  const std::string known_hosts = "\"$(getent passwd \"$(id -un)\" | cut -d: -f6)/.ssh/known_hosts\"";
  const std::string forget = "flock " + known_hosts + ".lock ssh-keygen -q -R " + shell_quote(entry) + " -f " +
                             known_hosts + " >/dev/null 2>&1; rm -f " + known_hosts + ".old; true";
  TempDir dir;
  local("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(dir.path() + "/impostor"));
  const std::string impostor = "{ printf '%s ' " + shell_quote(entry) + "; cat " +
                               shell_quote(dir.path() + "/impostor.pub") + "; } | flock " + known_hosts +
                               ".lock tee -a " + known_hosts + " >/dev/null";
  struct Case {
    const char* what;
    std::function<void(App&)> end_master;
  };
  const Case cases[] = {
      {"settings change",
       [&](App& app) {
         Settings settings = app.state->settings();
         settings.servers[0].port = ssh_test_server().port;
         ASSERT_TRUE(app.save(settings).has_value());
         settings.servers[0].port = server.port;
         ASSERT_TRUE(app.save(settings).has_value());
       }},
      {"expiry", [&](App&) { std::this_thread::sleep_for(7s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    App app({server});
    // Long enough for the steps between two runs on a busy machine.
    app.state->ssh_connections.set_persist_seconds(6);
    local(forget);
    const ScriptOutput first = app.state->runner().run(server, "echo first", 30);
    EXPECT_EQ(first.output, "first\n");  // ssh's "Permanently added" note goes to the master's log
    local(forget);
    local(impostor);
    c.end_master(app);
    const ScriptOutput changed = app.state->runner().run(server, "echo second", 30);
    local(forget);
    EXPECT_EQ(changed.code, 255) << changed.output;
    EXPECT_NE(changed.output.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << changed.output;
    EXPECT_EQ(changed.output.find("second"), std::string::npos);
  }
}

// A master killed behind the runner's back: the next run still answers (on a
// connection of its own or a new master), and the one after reuses again.
TEST(SshReuse, ARunAfterItsMasterDiedStillAnswers) {
  TestKey key;
  const Server server = server_with(key);
  ASSERT_EQ(run_script(server, "echo one", 30).output, "one\n");
  ASSERT_EQ(key.masters(), 1);
  for (pid_t pid : key.master_pids()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(key.masters_become(0));
  const ScriptOutput two = run_script(server, "echo two", 30);
  EXPECT_EQ(two.output, "two\n");
  EXPECT_EQ(two.code, 0);
  EXPECT_EQ(run_script(server, "echo three", 30).output, "three\n");
}

// Many runs at once share at most two masters of at most eight sessions each;
// the rest wait for a free session. Every run gets its own answer.
TEST(SshReuse, ManyRunsAtOnceStayWithinTheSessionBound) {
  TestKey key;
  const Server server = server_with(key);
  constexpr int kRuns = 24;
  std::vector<ScriptOutput> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] { results[i] = run_script(server, "sleep 1; echo run-" + std::to_string(i), 60); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(results[i].output, "run-" + std::to_string(i) + "\n") << i;
  EXPECT_LE(key.masters(), kMastersPerConnection);
  EXPECT_LE(key.logins_after_settling(1), kMastersPerConnection);
}

// At quit every master is closed, the socket folder goes, and no remote run
// starts any more.
TEST(SshReuse, ClosingAllLeavesNoMasterBehind) {
  TestKey key;
  ShellRunner plain;
  SshMasters masters(plain);
  ShellRunner runner(kDefaultOutputCap, &masters);
  Server second = ssh_test_server_without_docker();
  second.sshKeyPath = key.path();
  ASSERT_EQ(runner.run(server_with(key), "echo a", 30).output, "a\n");
  ASSERT_EQ(runner.run(second, "echo b", 30).output, "b\n");
  ASSERT_EQ(key.masters(), 2);
  const std::string folder = masters.folder();
  ASSERT_FALSE(folder.empty());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_LT(folder.size() + 1 + 20 + 1 + 40, 90u);  // "<number>-%C" stays far below the socket-path limit
  masters.close_all();
  EXPECT_TRUE(key.masters_become(0));
  EXPECT_NE(::stat(folder.c_str(), &info), 0);
  const ScriptOutput refused = runner.run(server_with(key), "echo late", 30);
  EXPECT_EQ(refused.code, -1);
  EXPECT_EQ(refused.output.find("late"), std::string::npos);
}

}  // namespace
}  // namespace lumivex
