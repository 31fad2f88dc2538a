#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "exec/shell_runner.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace lumivex {
namespace {

using testing_support::shell_runner;

// The script waits for a file that only the sink creates, on seeing the first
// line: the run ends only if output reaches the sink while the script runs.
TEST(RunnerStreaming, OutputReachesTheSinkWhileTheScriptRuns) {
  testing_support::TempDir dir;
  const std::string flag = dir.path() + "/seen";
  Server local;
  local.kind = "local";
  std::string received;
  ScriptOutput out = shell_runner().run_streaming(
      local, "echo one; while [ ! -e " + shell_quote(flag) + " ]; do sleep 0.05; done; echo two >&2", 60,
      [&](const std::string& piece) {
        received += piece;
        if (received.find("one\n") != std::string::npos) std::ofstream(flag) << "x";
      });
  EXPECT_TRUE(out.exited_ok()) << out.output;
  EXPECT_EQ(received, "one\ntwo\n");
  EXPECT_EQ(out.output, "one\ntwo\n");
}

// A runner that only implements run still streams: the whole output, once.
TEST(RunnerStreaming, TheDefaultHandsOverTheWholeOutputOnce) {
  struct Plain : Runner {
    ScriptOutput run(const Server&, const std::string&, uint64_t) override { return {"all of it", 0, RunEnd::Exited}; }
  } plain;
  std::vector<std::string> pieces;
  ScriptOutput out = plain.run_streaming(Server{}, "x", 1, [&](const std::string& p) { pieces.push_back(p); });
  EXPECT_EQ(pieces, std::vector<std::string>{"all of it"});
  EXPECT_EQ(out.output, "all of it");
}

}  // namespace
}  // namespace lumivex
