#include "exec/reading_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "exec/shell_runner.h"

namespace lumivex {
namespace {

// What a splitter handed over: texts, or "error" for a dropped reading.
std::vector<std::string> split_all(const std::vector<std::string>& pieces, size_t cap) {
  ReadingSplitter splitter("END", cap);
  std::vector<std::string> got;
  for (const std::string& piece : pieces) {
    splitter.feed(piece, [&](Result<std::string> r) { got.push_back(r ? *r : "error"); });
    EXPECT_LE(splitter.held(), cap + 8) << "held past the cap";
  }
  return got;
}

TEST(ReadingSplitter, CutsReadingsWhereverThePiecesEnd) {
  const std::string stream = "a\nb\nEND\n\nEND\nc END\nEND\nrest";
  const std::vector<std::string> whole = {"a\nb", "", "c END"};
  EXPECT_EQ(split_all({stream}, 100), whole);
  // Byte by byte, and cut inside the end line.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(split_all(bytes, 100), whole);
  EXPECT_EQ(split_all({"a\nb\nE", "ND\n\nEND", "\nc END\nEND\n"}, 100), whole);
}

TEST(ReadingSplitter, DropsAReadingPastItsCapAndGoesOn) {
  const std::string big(50, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"in one piece", {"ok\nEND\n" + big + "\nEND\nnext\nEND\n"}, {"ok", "error", "next"}},
      {"over many pieces", {"ok\nEND\n", big.substr(0, 20), big.substr(20), "\nEND\nnext\nEND\n"}, {"ok", "error", "next"}},
      {"without an end line", {big, big, big, big}, {"error"}},
      {"exactly the cap", {std::string(16, 'y') + "\nEND\n"}, {std::string(16, 'y')}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_all(c.pieces, 16), c.expected) << c.what;
}

// Readings of a real local shell: they arrive every period, each whole, with
// the input given on every run; stopping ends the shell at once.
TEST(ReadingSession, ReadsAgainAndAgainInOneShellUntilStopped) {
  ShellRunner runner;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> readings;
  Runner::Repeat repeat;
  repeat.script = "read -r word; echo \"$word $$\"; echo \"line two\"";
  repeat.input = "secret\n";
  repeat.period_seconds = 1;
  repeat.end_line = "__END__";
  Server local;
  local.kind = "local";
  const auto started = std::chrono::steady_clock::now();
  {
    ReadingSession session(runner, local, repeat, 4096, [&](Result<std::string> reading) {
      std::lock_guard lock(mutex);
      readings.push_back(reading ? *reading : "error: " + reading.error());
      arrived.notify_all();
      return true;
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return readings.size() >= 3; }));
    EXPECT_FALSE(session.ended());
  }
  // The destructor stopped the shell without waiting for its sleep to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  ASSERT_GE(readings.size(), 3u);
  EXPECT_TRUE(readings[0].starts_with("secret ")) << readings[0];
  EXPECT_TRUE(readings[0].ends_with("\nline two\n")) << readings[0];
  // Each run is its own subshell, with the same input each time.
  EXPECT_EQ(readings[1].substr(0, 7), "secret ");
  EXPECT_NE(readings[0], "") << "nothing of the loop itself leaks into a reading";
}

TEST(ReadingSession, TellsWhenItsRunEndsByItself) {
  ShellRunner runner;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Result<std::string>> readings;
  Runner::Repeat repeat;
  // The run kills its own loop after the first reading.
  repeat.script = "echo one; kill -9 $$";
  repeat.end_line = "__END__";
  Server local;
  local.kind = "local";
  ReadingSession session(runner, local, repeat, 4096, [&](Result<std::string> reading) {
    std::lock_guard lock(mutex);
    readings.push_back(std::move(reading));
    arrived.notify_all();
    return true;
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] {
    return !readings.empty() && !readings.back().has_value();
  }));
  EXPECT_TRUE(readings.back().error().find("ended") != std::string::npos) << readings.back().error();
  lock.unlock();
  for (int i = 0; i < 100 && !session.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(session.ended());
}

}  // namespace
}  // namespace lumivex
