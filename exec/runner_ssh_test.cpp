// Remote runs through the real ssh client against the SSH test hosts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "exec/shell_runner.h"
#include "exec/ssh_master.h"
#include "support/docker_host.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/shell.h"
#include "support/ssh_host.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace lumivex {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

Server local_server() {
  Server server;
  server.kind = "local";
  return server;
}

// Runs a local helper command of the test itself and expects it to succeed.
std::string local(const std::string& script) {
  const ScriptOutput result = run_script(local_server(), script, 30);
  EXPECT_EQ(result.code, 0) << script << "\n" << result.output;
  return result.output;
}

TEST(RunScriptSsh, OutputStatusAndSessionEnvironment) {
  const Server server = ssh_test_server();
  const ScriptOutput result = run_script(server, "echo out; echo err >&2; exit 7", 30);
  EXPECT_EQ(result.output, "out\nerr\n");
  EXPECT_EQ(result.code, 7);

  const ScriptOutput env = run_script(server, "id -un; printf '%s\\n' \"$PATH\" \"$HOME\"", 30);
  EXPECT_EQ(env.code, 0) << env.output;
  EXPECT_EQ(env.output, "root\n" + remote_bin_dir() +
                            ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n" + remote_home_dir() +
                            "\n");
}

// ssh itself reads the null device, so a remote script that reads its
// standard input sees the end at once even while the test's own never ends.
TEST(RunScriptSsh, RemoteStandardInputEndsAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  const ScriptOutput result = run_script(ssh_test_server(), "cat; echo end", 10);
  ::dup2(saved, STDIN_FILENO);
  for (int fd : {saved, fds[0], fds[1]}) ::close(fd);
  EXPECT_EQ(result.output, "end\n");
  EXPECT_EQ(result.code, 0);
}

// Input goes to the remote script's standard input, over a shared
// connection as over one of its own.
TEST(RunScriptSsh, InputReachesTheRemoteScript) {
  for (bool reuse : {true, false}) {
    shared_ssh_connections().set_reuse(reuse);
    const ScriptOutput result =
        shell_runner().run_with_input(ssh_test_server(), "IFS= read -r first; echo \"[$first]\"; cat", "a b\nrest\n", 10);
    EXPECT_EQ(result.output, "[a b]\nrest\n") << reuse;
    EXPECT_EQ(result.code, 0);
  }
  shared_ssh_connections().set_reuse(true);
}

TEST(RunScriptSsh, ScriptArrivesAsOneWordUnchanged) {
  const std::string text = "it's \"quoted\" $HOME `x` \\ ; * \xC3\xA9t\xC3\xA9\nsecond line";
  const ScriptOutput result = run_script(ssh_test_server(), "printf '%s' " + shell_quote(text), 30);
  EXPECT_EQ(result.output, text);
  EXPECT_EQ(result.code, 0);
}

TEST(RunScriptSsh, UserHostAndKeyPathAreTrimmedAndExpanded) {
  const Server base = ssh_test_server();
  struct Case {
    std::string username, hostname, key;
  };
  // The key lies in the state folder; HOME points there so "~/" reaches it.
  ScopedEnv home("HOME", test_state_dir() + "/ssh");
  const Case cases[] = {
      {"", "127.0.0.1", base.sshKeyPath},          // blank user: ssh logs in as the local user
      {"   ", " 127.0.0.1 ", base.sshKeyPath},
      {"  root ", "\t127.0.0.1  ", base.sshKeyPath},
      {"root", "127.0.0.1", "~/id_ed25519"},
      {"root", "127.0.0.1", "  ~/id_ed25519  "},
  };
  for (const Case& c : cases) {
    Server server = base;
    server.username = c.username;
    server.hostname = c.hostname;
    server.sshKeyPath = c.key;
    const ScriptOutput result = run_script(server, "id -un", 30);
    EXPECT_EQ(result.output, "root\n") << "[" << c.username << "] [" << c.hostname << "] [" << c.key << "]";
    EXPECT_EQ(result.code, 0);
  }
}

TEST(RunScriptSsh, ConnectionFailuresGiveTheSshErrorWith255) {
  Server refused = ssh_test_server();
  refused.port = static_cast<uint16_t>(free_local_port());
  Server unknown = ssh_test_server();
  unknown.hostname = "no-such-host.invalid";
  Server wrong_key = ssh_test_server();
  TempDir dir;
  local("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(dir.path() + "/other"));
  wrong_key.sshKeyPath = dir.path() + "/other";
  struct Case {
    Server server;
    std::string text;
  };
  const Case cases[] = {
      {refused, "Connection refused"},
      {unknown, "Could not resolve hostname no-such-host.invalid"},
      {wrong_key, "Permission denied"},
  };
  for (const Case& c : cases) {
    const ScriptOutput result = run_script(c.server, "echo never", 30);
    EXPECT_EQ(result.code, 255) << result.output;
    EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("never"), std::string::npos) << result.output;
  }
}

// A host name the other tests never use gives this test host-key entries of
// its own in the real known_hosts file.
TEST(RunScriptSsh, NewHostKeyIsAcceptedAndAChangedOneRefused) {
  Server server = ssh_test_server();
  server.hostname = "localhost";
  const std::string entry = "[localhost]:" + std::to_string(server.port);
  const std::string known_hosts = "\"$(getent passwd \"$(id -un)\" | cut -d: -f6)/.ssh/known_hosts\"";
  const std::string forget = "flock " + known_hosts + ".lock ssh-keygen -q -R " + shell_quote(entry) + " -f " +
                             known_hosts + " >/dev/null 2>&1; rm -f " + known_hosts + ".old; true";
  local(forget);

  const ScriptOutput first = run_script(server, "echo first", 30);
  EXPECT_EQ(first.code, 0) << first.output;
  EXPECT_EQ(first.output.rfind("first\n", 0), 0u) << first.output;  // ssh adds its "Permanently added" note
  EXPECT_NE(local("ssh-keygen -F " + shell_quote(entry) + " -f " + known_hosts + " || true"), "");

  TempDir dir;
  local("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(dir.path() + "/impostor"));
  local(forget);
  local("{ printf '%s ' " + shell_quote(entry) + "; cat " + shell_quote(dir.path() + "/impostor.pub") + "; } | flock " +
        known_hosts + ".lock tee -a " + known_hosts + " >/dev/null");
  shared_ssh_connections().close(server);  // as a settings change does: the next run connects afresh
  shared_ssh_connections().wait_for_closing();
  const ScriptOutput changed = run_script(server, "echo second", 30);
  local(forget);
  EXPECT_EQ(changed.code, 255) << changed.output;
  EXPECT_NE(changed.output.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << changed.output;
  EXPECT_EQ(changed.output.find("second"), std::string::npos);
}

TEST(RunScriptSsh, TimeOutKillsSshPromptly) {
  const auto start = Clock::now();
  const ScriptOutput result = run_script(ssh_test_server(), "echo partial; sleep 4", 1);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(result.output, "SSH command timed out");
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(result.end, RunEnd::TimedOut);
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3500ms);
}

// A server that prints without end is stopped at the cap, and the remote
// command ends too once its session is gone.
TEST(RunScriptSsh, OutputPastTheCapStopsTheRun) {
  TempDir dir;
  const std::string pidfile = dir.path() + "/pid";
  ShellRunner runner(65536);
  const ScriptOutput result =
      runner.run(ssh_test_server(), "echo $$ > " + shell_quote(pidfile) + "; head -c 10000000 /dev/zero; exec yes", 60);
  EXPECT_EQ(result.output, "The server printed more than 64 KB; the run was stopped.");
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(result.end, RunEnd::OutputTooLarge);
  const std::string pid = local("cat " + shell_quote(pidfile));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(wait_until_group_gone(static_cast<pid_t>(std::stol(pid)), 20s)) << pid;

  const ScriptOutput under = runner.run(ssh_test_server(), "head -c 60000 /dev/zero | tr '\\0' r", 60);
  EXPECT_TRUE(under.exited_ok()) << under.output.substr(0, 200);
  EXPECT_EQ(under.output, std::string(60000, 'r'));
}

TEST(RunScriptSsh, ManyRunsAtOnceOnOneHost) {
  constexpr int kRuns = 40;
  const Server server = ssh_test_server();
  std::vector<ScriptOutput> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      results[i] = run_script(server, "echo run-" + std::to_string(i) + "; exit " + std::to_string(i % 50), 60);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i].output, "run-" + std::to_string(i) + "\n") << i;
    EXPECT_EQ(results[i].code, i % 50) << i;
  }
}

TEST(SshTestHosts, SecondHostHasToolsButNoDocker) {
  const ScriptOutput result = run_script(
      ssh_test_server_without_docker(),
      "command -v docker || echo no-docker; command -v nvidia-smi || echo no-nvidia-smi; "
      "for t in sh cat echo find rm sed awk grep; do command -v $t >/dev/null || echo missing-$t; done",
      30);
  EXPECT_EQ(result.output, "no-docker\nno-nvidia-smi\n");
  EXPECT_EQ(result.code, 0);
}

}  // namespace
}  // namespace lumivex
