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

// A run keeps at most its cap of standard output and error together; past
// it, it is stopped rather than handed on cut short.
TEST(Spawn, OutputPastTheCapStopsTheRun) {
  struct Case {
    const char* script;
    bool stopped;
  };
  const Case cases[] = {
      {"head -c 4096 /dev/zero", false},
      {"head -c 4095 /dev/zero; exit 3", false},
      {"head -c 2048 /dev/zero; head -c 2048 /dev/zero >&2", false},
      {"head -c 4097 /dev/zero", true},
      {"head -c 2048 /dev/zero; head -c 2049 /dev/zero >&2; exit 0", true},
      {"yes", true},
      {"yes >&2", true},
  };
  for (const Case& c : cases) {
    SpawnRequest request = shell(c.script);
    request.output_cap = 4096;
    Result<SpawnedProcess> process = spawn_process(request);
    ASSERT_TRUE(process.has_value());
    const ProcessOutcome outcome = run_process(std::move(*process), 60, nullptr);
    if (c.stopped) {
      EXPECT_EQ(outcome.end, ProcessOutcome::End::TooMuchOutput) << c.script;
      EXPECT_EQ(outcome.exit_code, -1) << c.script;
      EXPECT_LE(outcome.out.size() + outcome.err.size(), 4096u) << c.script;
    } else {
      EXPECT_EQ(outcome.end, ProcessOutcome::End::Exited) << c.script;
      const ProcessOutcome unbounded = run(c.script);
      EXPECT_EQ(outcome.exit_code, unbounded.exit_code) << c.script;
      EXPECT_EQ(outcome.out, unbounded.out) << c.script;
      EXPECT_EQ(outcome.err, unbounded.err) << c.script;
      EXPECT_EQ(outcome.dropped, 0u) << c.script;
    }
  }
}

// Stopping kills the whole group at once: a child that would print forever
// and one that prints nothing and holds the output open both end with it.
TEST(Spawn, AStoppedRunLeavesNoProcessBehind) {
  SpawnRequest request = shell("sleep 60 & yes");
  request.output_cap = 100000;
  Result<SpawnedProcess> process = spawn_process(request);
  ASSERT_TRUE(process.has_value());
  const pid_t leader = process->pid();
  const ProcessOutcome outcome = run_process(std::move(*process), 60, nullptr);
  EXPECT_EQ(outcome.end, ProcessOutcome::End::TooMuchOutput);
  EXPECT_TRUE(testing_support::wait_until_group_gone(leader));
}

// A child started just before kill_running_processes but not yet on its list
// (the call came between spawn and run) is killed as it joins the list, as
// at application exit; children spawned after the call run normally.
TEST(Spawn, AChildStartedBeforeAKillOfAllIsKilledToo) {
  Result<SpawnedProcess> process = spawn_process(shell("sleep 60 & sleep 60"));
  ASSERT_TRUE(process.has_value());
  const pid_t leader = process->pid();
  kill_running_processes();
  const ProcessOutcome outcome = run_process(std::move(*process), 60, nullptr);
  EXPECT_EQ(outcome.end, ProcessOutcome::End::Signalled);
  EXPECT_TRUE(testing_support::wait_until_group_gone(leader));
  EXPECT_EQ(run("echo later").out, "later\n");
}

// A streaming run that keeps only its latest output runs on to its end, its
// callback sees every byte, and what it keeps is the end, within the cap.
TEST(Spawn, AStreamKeepsOnlyItsLatestOutput) {
  std::string expected;
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
  struct Case {
    std::string script;
    size_t cap;
    std::string err;
  };
  const Case cases[] = {
      {"seq 1 30000", 1000, ""},
      {"seq 1 30000; echo last words >&2; exit 7", 1000, "last words\n"},
      {"seq 1 30000", expected.size(), ""},  // exactly the cap: nothing is dropped
  };
  for (const Case& c : cases) {
    SpawnRequest request = shell(c.script);
    request.output_cap = c.cap;
    request.keep_last_past_cap = true;
    Result<SpawnedProcess> process = spawn_process(request);
    ASSERT_TRUE(process.has_value());
    std::string streamed;
    OutputPiece piece = [&](const std::string& text) { streamed += text; };
    const ProcessOutcome outcome = run_process(std::move(*process), 60, &piece);
    EXPECT_EQ(outcome.end, ProcessOutcome::End::Exited) << c.script;
    EXPECT_EQ(outcome.exit_code, c.err.empty() ? 0 : 7) << c.script;
    EXPECT_EQ(streamed, expected + c.err) << c.script;
    const size_t kept_out = std::min(c.cap, expected.size() + c.err.size()) - c.err.size();
    EXPECT_EQ(outcome.out, expected.substr(expected.size() - kept_out)) << c.script;
    EXPECT_EQ(outcome.err, c.err) << c.script;
    EXPECT_EQ(outcome.dropped, expected.size() - kept_out) << c.script;
  }
}

// A run that streams and must keep all of its output is stopped past the
// cap like any other; its callback saw what was read up to then.
TEST(Spawn, AStreamThatMustKeepEverythingIsStopped) {
  SpawnRequest request = shell("yes");
  request.output_cap = 50000;
  Result<SpawnedProcess> process = spawn_process(request);
  ASSERT_TRUE(process.has_value());
  std::string streamed;
  OutputPiece piece = [&](const std::string& text) { streamed += text; };
  const ProcessOutcome outcome = run_process(std::move(*process), 60, &piece);
  EXPECT_EQ(outcome.end, ProcessOutcome::End::TooMuchOutput);
  EXPECT_GT(streamed.size(), 50000u);
  EXPECT_EQ(streamed.substr(0, outcome.out.size()), outcome.out);
}

TEST(Spawn, StartFailureIsTheSystemText) {
  SpawnRequest missing;
  missing.program = "lumivex-no-such-program";
  missing.search_path = true;
  Result<SpawnedProcess> process = spawn_process(missing);
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error(), "No such file or directory");
}

// Input reaches the child's standard input whole, then end of file; past
// the limit nothing starts.
TEST(Spawn, InputArrivesOnStandardInput) {
  SpawnRequest request = shell("wc -c; cat >/dev/null; echo end");
  request.input = std::string(kMaxSpawnInput, 'x');
  Result<SpawnedProcess> process = spawn_process(request);
  ASSERT_TRUE(process.has_value()) << process.error();
  ProcessOutcome outcome = run_process(std::move(*process), 10, nullptr);
  EXPECT_EQ(outcome.end, ProcessOutcome::End::Exited);
  EXPECT_EQ(outcome.out, std::to_string(kMaxSpawnInput) + "\nend\n");

  request.input += "x";
  EXPECT_FALSE(spawn_process(request).has_value());
}

}  // namespace
}  // namespace lumivex
