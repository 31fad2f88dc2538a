#include "exec/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.h"

namespace lumivex {
namespace {

SpawnRequest shell(const std::string& script, bool capture = true) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", script};
  request.capture_output = capture;
  return request;
}

ProcessOutcome run(const std::string& script, uint64_t limit = 60) {
  Result<SpawnedProcess> process = spawn_process(shell(script));
  if (!process) return {ProcessOutcome::End::IoError, -1, "", "", process.error()};
  return run_process(std::move(*process), limit, nullptr);
}

TEST(Spawn, ChildLeadsItsOwnProcessGroup) {
  ProcessOutcome outcome = run("ps -o pgid= -p $$ 2>/dev/null || cut -d' ' -f5 /proc/$$/stat; echo $$");
  ASSERT_EQ(outcome.end, ProcessOutcome::End::Exited) << outcome.error;
  std::vector<std::string> words;
  std::string word;
  for (char c : outcome.out + "\n") {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  ASSERT_EQ(words.size(), 2u) << outcome.out;
  EXPECT_EQ(words[0], words[1]);
  EXPECT_NE(std::stol(words[0]), static_cast<long>(::getpgrp()));
}

// A child started while another run holds its pipes sees only its own: the
// read ends this process keeps are close-on-exec.
TEST(Spawn, PipesOfOtherRunsAreNotInherited) {
  const std::string count = "n=0; for f in /proc/$$/fd/*; do case $(readlink $f) in pipe:*) n=$((n+1));; esac; done; "
                            "echo $n";
  const ProcessOutcome alone = run(count);
  Result<SpawnedProcess> holder = spawn_process(shell("sleep 30"));
  ASSERT_TRUE(holder.has_value()) << holder.error();
  const ProcessOutcome beside = run(count);
  EXPECT_EQ(beside.out, alone.out);
}

TEST(Spawn, OutputOfAnyContentComesBackByteForByte) {
  // Every byte value, a NUL included, on both streams at once and far past a
  // pipe buffer.
  const ProcessOutcome outcome = run(
      "i=0; while [ $i -lt 40 ]; do printf '\\000\\001\\377\\n\\r'; i=$((i+1)); done; "
      "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero");
  ASSERT_EQ(outcome.end, ProcessOutcome::End::Exited);
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += std::string("\0\1\377\n\r", 5);
  EXPECT_EQ(outcome.out, pattern + std::string(3000000, '\0'));
  EXPECT_EQ(outcome.err, std::string(3000000, '\0'));
}

TEST(Spawn, PiecesArriveWhileTheChildRuns) {
  Result<SpawnedProcess> process = spawn_process(shell("echo first; sleep 1; echo second >&2"));
  ASSERT_TRUE(process.has_value());
  std::vector<std::string> pieces;
  OutputPiece piece = [&](const std::string& text) { pieces.push_back(text); };
  const ProcessOutcome outcome = run_process(std::move(*process), 30, &piece);
  EXPECT_EQ(pieces, (std::vector<std::string>{"first\n", "second\n"}));
  EXPECT_EQ(outcome.out, "first\n");
  EXPECT_EQ(outcome.err, "second\n");
}

// A child that closed its outputs and runs on is still waited for, up to the
// limit, and then killed with its group.
TEST(Spawn, WaitsPastTheEndOfOutputUntilTheLimit) {
  const ProcessOutcome quick = run("exec >/dev/null 2>&1; sleep 1; exit 5", 30);
  EXPECT_EQ(quick.end, ProcessOutcome::End::Exited);
  EXPECT_EQ(quick.exit_code, 5);
  const ProcessOutcome slow = run("exec >/dev/null 2>&1; sleep 30", 1);
  EXPECT_EQ(slow.end, ProcessOutcome::End::TimedOut);
}

TEST(Spawn, ReleasedHandleKillsTheWholeGroup) {
  const std::string pidfile = ::testing::TempDir() + "/spawn-group-" + std::to_string(::getpid());
  pid_t leader = 0;
  {
    Result<SpawnedProcess> process = spawn_process(shell("sleep 30 & echo $! > '" + pidfile + "'; wait", false));
    ASSERT_TRUE(process.has_value());
    leader = process->pid();
    for (int i = 0; i < 500 && !std::ifstream(pidfile).good(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(testing_support::wait_until_group_gone(leader));
  std::remove(pidfile.c_str());
}

TEST(Spawn, StartFailureIsTheSystemText) {
  SpawnRequest missing;
  missing.program = "lumivex-no-such-program";
  missing.search_path = true;
  Result<SpawnedProcess> process = spawn_process(missing);
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error(), "No such file or directory");
}

}  // namespace
}  // namespace lumivex
