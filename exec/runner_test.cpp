#include "exec/shell_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace lumivex {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::run_script;
using Clock = std::chrono::steady_clock;

Server local_server() {
  Server server;
  server.kind = "local";
  server.hostname = "127.0.0.1";
  return server;
}

ScriptOutput run_local(const std::string& script, uint64_t limit = 60) {
  return run_script(local_server(), script, limit);
}

// Waits until `path` holds a pid and returns it, or -1 after a few seconds.
pid_t read_pid_file(const std::string& path) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream in(path);
    pid_t pid = -1;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

TEST(RunScriptLocal, OutputAndStatus) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string script;
    std::string output;
    int code;
    RunEnd end = RunEnd::Exited;
  };
  const Case cases[] = {
      {"echo a; exit 3", "a\n", 3},
      {"exit 255", "", 255},
      {"printf a; printf b >&2", "a\nb", 0},
      {"printf 'a\\n'; printf b >&2", "a\nb", 0},
      {"printf b >&2; exit 1", "b", 1},
      {"echo a; printf '  \\n \\n' >&2", "a\n", 0},
      {"printf '\\377ok\\n'", fffd + "ok\n", 0},
      {"printf 'x\\303'; printf '\\303y' >&2", "x" + fffd + "\n" + fffd + "y", 0},
      {"printf %s \"$1\" \"$0\"", "/bin/sh", 0},                   // the script is one argument
      {"(sleep 1; echo late) & echo early", "early\nlate\n", 0},  // complete only at the end of both pipes
      {"echo out; echo killed >&2; kill -KILL $$", "out\nkilled\n", -1, RunEnd::Signalled},
      {"echo term; kill -TERM $$; echo never", "term\n", -1, RunEnd::Signalled},
  };
  for (const Case& c : cases) {
    const ScriptOutput result = run_local(c.script);
    EXPECT_EQ(result.output, c.output) << c.script;
    EXPECT_EQ(result.code, c.code) << c.script;
    EXPECT_EQ(result.end, c.end) << c.script;
    EXPECT_EQ(result.exited_ok(), c.code == 0 && c.end == RunEnd::Exited) << c.script;
  }
}

// While the test's own standard input is a pipe that never ends, a script
// that reads its standard input must still see the end at once.
TEST(RunScriptLocal, StandardInputIsTheNullDevice) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  const ScriptOutput result = run_local("cat; readlink /proc/self/fd/0", 5);
  ::dup2(saved, STDIN_FILENO);
  for (int fd : {saved, fds[0], fds[1]}) ::close(fd);
  EXPECT_EQ(result.output, "/dev/null\n");
  EXPECT_EQ(result.code, 0);
}

// An application started with its standard streams closed still gets the
// child's output: the runner's pipes must not land on descriptors 0 to 2.
TEST(RunScriptLocal, WorksWithTheApplicationsStandardStreamsClosed) {
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  const ScriptOutput result = run_local("echo out; echo err >&2; cat; exit 4", 5);
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  EXPECT_EQ(result.output, "out\nerr\n");
  EXPECT_EQ(result.code, 4);
}

TEST(RunScriptLocal, ReadsBothLargePipesAtOnce) {
  // Each stream is far larger than a pipe buffer and they alternate: a runner
  // that read one pipe to its end before the other would wait until time-out.
  const ScriptOutput result = run_local(
      "head -c 1000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2; "
      "head -c 1000000 /dev/zero | tr '\\0' o");
  ASSERT_EQ(result.code, 0) << result.output.substr(0, 200);
  EXPECT_EQ(result.output, std::string(2000000, 'o') + "\n" + std::string(2000000, 'e'));
}

TEST(RunScriptLocal, ChildSeesComposedPathAndTheRestOfTheEnvironment) {
  ScopedEnv marker("LUMIVEX_RUNNER_MARK", "kept as is");
  struct Case {
    std::optional<std::string> path;
    std::string seen;
  };
  const Case cases[] = {
      {"/usr/bin:/bin:/usr/sbin:/sbin", "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin"},
      {std::nullopt, "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"/a::/b:", "/a:/b:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    const ScriptOutput result = run_local("printf '%s|%s' \"$PATH\" \"$LUMIVEX_RUNNER_MARK\"");
    EXPECT_EQ(result.output, c.seen + "|kept as is");
    EXPECT_EQ(result.code, 0);
  }
}

TEST(RunScriptLocal, RunsInTheApplicationsWorkingDirectory) {
  const ScriptOutput result = run_local("pwd -P");
  EXPECT_EQ(result.output, std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

// A run past its limit ends promptly and leaves nothing of its process group
// behind: neither the shell nor what it started, even when the shell itself
// has already exited and only a background child holds the output open.
TEST(RunScriptLocal, TimeOutKillsTheWholeProcessGroup) {
  struct Case {
    const char* script;
    uint64_t limit;
  };
  const Case cases[] = {
      {"echo $$ > \"$PIDFILE\"; echo partial; sleep 30; echo done", 1},
      {"echo $$ > \"$PIDFILE\"; sleep 30 & echo started; exit 0", 3},
      {"echo $$ > \"$PIDFILE\"; sh -c 'sleep 30; sleep 30' & wait", 3},
  };
  int groups_checked = 0;
  for (const Case& c : cases) {
    TempDir dir;
    const std::string pidfile = dir.path() + "/pid";
    ScopedEnv env("PIDFILE", pidfile);
    const auto start = Clock::now();
    const ScriptOutput result = run_local(c.script, c.limit);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(result.output, "Local command timed out") << c.script;
    EXPECT_EQ(result.code, -1) << c.script;
    EXPECT_EQ(result.end, RunEnd::TimedOut) << c.script;
    EXPECT_GE(elapsed, std::chrono::seconds(c.limit) - 100ms) << c.script;
    EXPECT_LT(elapsed, std::chrono::seconds(c.limit) + 4s) << c.script;
    // On a machine so busy that the shell was killed before its first
    // command, it started nothing and there is no group to look at.
    std::ifstream in(pidfile);
    pid_t shell = -1;
    if (!(in >> shell) || shell <= 0) continue;
    ++groups_checked;
    EXPECT_FALSE(testing_support::process_alive(shell)) << c.script;
    EXPECT_TRUE(testing_support::wait_until_group_gone(shell)) << c.script;
  }
  EXPECT_GT(groups_checked, 0);
}

TEST(RunScriptLocal, ExtremeLimits) {
  const ScriptOutput zero = run_local("sleep 5", 0);
  EXPECT_EQ(zero.output, "Local command timed out");
  EXPECT_EQ(zero.code, -1);
  EXPECT_EQ(zero.end, RunEnd::TimedOut);
  // The largest limit must not wrap around the clock into the past.
  const ScriptOutput huge = run_local("echo done", UINT64_MAX);
  EXPECT_EQ(huge.output, "done\n");
  EXPECT_EQ(huge.code, 0);
}

TEST(RunScriptLocal, ManyRunsAtOnceEachGetTheirOwnResult) {
  constexpr int kRuns = 200;
  std::vector<ScriptOutput> results(kRuns);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      if (i % 5 == 0) {
        results[i] = run_local("echo lost-" + std::to_string(i) + "; sleep 30", 1);
      } else {
        results[i] = run_local("printf 'out-%s' " + std::to_string(i) + "; printf 'err-" + std::to_string(i) +
                               "' >&2; exit " + std::to_string(i % 250));
      }
    });
  }
  while (ready < kRuns) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const auto elapsed = Clock::now() - start;
  for (int i = 0; i < kRuns; ++i) {
    if (i % 5 == 0) {
      EXPECT_EQ(results[i].output, "Local command timed out") << i;
      EXPECT_EQ(results[i].code, -1) << i;
      EXPECT_EQ(results[i].end, RunEnd::TimedOut) << i;
    } else {
      EXPECT_EQ(results[i].output, "out-" + std::to_string(i) + "\nerr-" + std::to_string(i)) << i;
      EXPECT_EQ(results[i].code, i % 250) << i;
    }
  }
  // The time-outs run side by side, not one after another.
  EXPECT_LT(elapsed, 30s);
}

// A run past the cap ends with the runner's message, never as a success,
// and leaves nothing of its process group behind; a run at the cap is whole.
TEST(RunScriptLocal, OutputPastTheCapStopsTheRun) {
  ShellRunner runner(4096);
  TempDir dir;
  const std::string pidfile = dir.path() + "/pid";
  ScopedEnv env("PIDFILE", pidfile);
  const ScriptOutput stopped = runner.run(local_server(), "echo $$ > \"$PIDFILE\"; sleep 60 & yes", 60);
  EXPECT_EQ(stopped.output, "The server printed more than 4 KB; the run was stopped.");
  EXPECT_EQ(stopped.code, -1);
  EXPECT_EQ(stopped.end, RunEnd::OutputTooLarge);
  EXPECT_FALSE(stopped.exited_ok());
  const pid_t shell = read_pid_file(pidfile);
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(testing_support::wait_until_group_gone(shell));

  const ScriptOutput whole = runner.run(local_server(), "head -c 4000 /dev/zero | tr '\\0' a; printf 'end\\n' >&2", 60);
  EXPECT_TRUE(whole.exited_ok()) << whole.output.substr(0, 100);
  EXPECT_EQ(whole.output, std::string(4000, 'a') + "\nend\n");
}

// The real runner's cap: 32 MiB is kept whole, a byte more is not.
TEST(RunScriptLocal, TheDefaultCapIs32MiB) {
  const ScriptOutput at = run_local("head -c 33554432 /dev/zero");
  EXPECT_TRUE(at.exited_ok());
  EXPECT_EQ(at.output.size(), 33554432u);
  const ScriptOutput past = run_local("head -c 33554433 /dev/zero");
  EXPECT_EQ(past.end, RunEnd::OutputTooLarge);
  EXPECT_EQ(past.output, "The server printed more than 32 MB; the run was stopped.");
}

// A streaming run hands on every piece however long it goes, and keeps only
// its latest output unless it asked for the whole, which stops it instead.
TEST(RunScriptLocal, StreamingPastTheCap) {
  ShellRunner runner(1000);
  std::string expected;
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
  std::string streamed;
  const ScriptOutput latest = runner.run_streaming(local_server(), "seq 1 30000", 60,
                                                   [&](const std::string& piece) { streamed += piece; });
  EXPECT_TRUE(latest.exited_ok());
  EXPECT_EQ(streamed, expected);
  EXPECT_EQ(latest.output, expected.substr(expected.size() - 1000));

  streamed.clear();
  const ScriptOutput whole = runner.run_streaming(
      local_server(), "seq 1 30000", 60, [&](const std::string& piece) { streamed += piece; }, StreamKeep::Whole);
  EXPECT_EQ(whole.end, RunEnd::OutputTooLarge);
  EXPECT_EQ(whole.output, "The server printed more than 1000 bytes; the run was stopped.");
  EXPECT_EQ(expected.substr(0, streamed.size()), streamed);
}

TEST(KillAllScriptChildren, EndsEveryRunningChildAndItsGroup) {
  constexpr int kRuns = 6;
  TempDir dir;
  std::vector<ScriptOutput> results(kRuns);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    const std::string pidfile = dir.path() + "/" + std::to_string(i);
    threads.emplace_back([&results, i, pidfile] {
      results[i] = run_local("echo $$ > '" + pidfile + "'; sleep 30 & sleep 30", 120);
    });
  }
  std::vector<pid_t> shells;
  for (int i = 0; i < kRuns; ++i) shells.push_back(read_pid_file(dir.path() + "/" + std::to_string(i)));
  kill_all_script_children();
  for (auto& t : threads) t.join();
  EXPECT_LT(Clock::now() - start, 20s);
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i].code, -1) << i;
    EXPECT_EQ(results[i].end, RunEnd::Signalled) << i;
    EXPECT_EQ(results[i].output, "") << i;
    ASSERT_GT(shells[i], 0);
    EXPECT_TRUE(testing_support::wait_until_group_gone(shells[i])) << i;
  }
}

TEST(RunScriptRemote, MissingSshIsAStartFailure) {
  ScopedEnv path("PATH", "/nonexistent-lumivex");
  Server server = local_server();
  server.kind = "remote";
  server.username = "root";
  const ScriptOutput result = run_script(server, "true", 5);
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(result.end, RunEnd::FailedToStart);
  EXPECT_EQ(result.output.rfind("Unable to start SSH: ", 0), 0u) << result.output;
  EXPECT_GT(result.output.size(), std::string("Unable to start SSH: ").size());
}

}  // namespace
}  // namespace lumivex
