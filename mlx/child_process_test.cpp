/*
 * These tests start real children through ChildProcess::spawn with /bin/sh and /bin/sleep. They
 * check the reported exit status, killing on release and by kill_and_wait, group-wide kills, the
 * kill switch from another thread, spawn errors and the null standard streams. await_exit polls
 * the non-blocking exit_status, and process_exists probes a pid with signal 0.
 */
#include "mlx/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/processes.h"

namespace lumivex {
namespace {

// Polls the non-blocking exit check for up to five seconds.
std::optional<std::string> await_exit(ChildProcess& child) {
  // 500 tries of 10 ms each is about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (auto status = child.exit_status()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Signal 0 only checks the pid. A zombie still passes, so a false result also shows the child was
// reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ChildProcess, ReportsHowItEnded) {
  struct Case {
    std::string script;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    Result<ChildProcess> child = ChildProcess::spawn("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(await_exit(*child), c.status) << c.script;
    // Once collected, the status is cached and returned again without another wait.
    EXPECT_EQ(child->exit_status(), c.status) << "the status is kept once collected";
  }
}

TEST(ChildProcess, RunningProcessHasNoStatusAndIsKilledOnRelease) {
  pid_t pid = 0;
  {
    Result<ChildProcess> child = ChildProcess::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->pid();
    // Gives the child time to start before it is checked as running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(child->exit_status(), std::nullopt);
    // At the end of this block the handle's destructor kills and reaps the child.
    EXPECT_TRUE(process_exists(pid));
  }
  // Released: killed and reaped, so not even a zombie is left.
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, KillAndWaitEndsTheProcess) {
  Result<ChildProcess> child = ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  child->kill_and_wait();
  EXPECT_FALSE(process_exists(pid));
  // The child is already reaped, so this call returns without signalling or waiting.
  child->kill_and_wait();  // a second stop is silent
  EXPECT_EQ(child->exit_status(), "signal: 9 (SIGKILL)");
}

// The server's own children go with it: the whole process group is killed.
TEST(ChildProcess, KillAndWaitEndsEverythingTheProcessStarted) {
  Result<ChildProcess> child = ChildProcess::spawn("/bin/sh", {"-c", "sleep 30 & sleep 30 & wait"});
  ASSERT_TRUE(child.has_value());
  // Waits so that the shell has started both background sleeps before the kill; they are in its
  // process group.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t pid = child->pid();
  child->kill_and_wait();
  EXPECT_TRUE(testing_support::wait_until_group_gone(pid));
}

TEST(ChildProcess, KillSwitchWorksFromAnotherThreadAndStaysQuietAfterReaping) {
  Result<ChildProcess> child = ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child.has_value());
  KillSwitch kill_switch = child->kill_switch();
  // Joined before polling, so the kill has been sent by the time the exit is checked.
  std::thread([&] { kill_switch.fire(); }).join();
  EXPECT_EQ(await_exit(*child), "signal: 9 (SIGKILL)");
  kill_switch.fire();  // reaped: must not signal whatever has this pid now
}

TEST(ChildProcess, SpawnFailureCarriesTheSystemText) {
  Result<ChildProcess> missing = ChildProcess::spawn("/nonexistent/python3", {});
  ASSERT_FALSE(missing.has_value());
  // The error is the system's text for the missing file.
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A directory cannot be executed, which gives "Permission denied".
  Result<ChildProcess> directory = ChildProcess::spawn("/tmp", {});
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), "Permission denied");
}

TEST(ChildProcess, StandardStreamsAreTheNullDevice) {
  // Uses /proc, so it needs Linux. fd 0 is read through readlink's own inherited stdin, and fds 1
  // and 2 through the shell's pid.
  Result<ChildProcess> child = ChildProcess::spawn(
      "/bin/sh", {"-c", "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] "
                        "&& [ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]"});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(await_exit(*child), "exit status: 0");
}

}  // namespace
}  // namespace lumivex
