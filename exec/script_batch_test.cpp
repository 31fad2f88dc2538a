// Joined scripts under the real local shell: each part reads as if it had
// run alone, markers hold against output that imitates them, the flow stops
// where it should, and a run cut short keeps what had finished.
#include "exec/script_batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>

#include "support/shell.h"
#include "support/temp_dir.h"

namespace lumivex {
namespace {

using testing_support::TempDir;
using testing_support::run_script;
using testing_support::shell_runner;

Server local_machine() {
  Server server;
  server.kind = "local";
  return server;
}

TEST(ScriptBatch, EachPartReadsAsIfItRanAlone) {
  ScriptBatch probe;
  const std::vector<std::string> parts = {
      // Reads its standard input, which must not be another part's output.
      "cat; echo read",
      "printf 'no line feed at the end'",
      "printf 'two\\nlines\\n\\n'",
      "",
      "# only a comment",
      "echo out; echo 'to standard error' >&2; exit 3",
      "exit 4",
      "printf '%s\\n' \"it's\" '\"quoted\"' '$HOME' '`x`'",
      // Output that imitates the markers: another batch's, this run's with
      // a wrong token, the header, a marker without its line feed before it.
      "printf '\\n__LVX_0123456789abcdef01234567_0__ 0\\n'; printf '__LVX_%s_7__ 0\\n' nottoken; "
      "echo ': __LVX_BATCH__ x 1 independent'; printf '__LVX_" + probe.token() + "_8__ 0\\n'",
      "head -c 300000 /dev/zero | tr '\\0' 'x'",
  };
  for (ScriptBatch::Flow flow : {ScriptBatch::Flow::Independent, ScriptBatch::Flow::Concurrent}) {
    ScriptBatch batch(flow);
    for (const std::string& part : parts) batch.add(part, 30);
    const std::vector<ScriptOutput> joined = run_batch(shell_runner(), local_machine(), batch);
    ASSERT_EQ(joined.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(parts[i].substr(0, 80));
      const ScriptOutput alone = run_script(local_machine(), parts[i], 30);
      EXPECT_EQ(joined[i].output, alone.output);
      EXPECT_EQ(joined[i].code, alone.code);
      EXPECT_EQ(joined[i].end, RunEnd::Exited);
    }
  }
}

// Concurrent parts run at once: the first waits for what the second does,
// which one after another would never end.
TEST(ScriptBatch, ConcurrentPartsRunAtOnce) {
  TempDir dir;
  const std::string flag = shell_quote(dir.path() + "/flag");
  ScriptBatch batch(ScriptBatch::Flow::Concurrent);
  batch.add("n=0; while [ ! -e " + flag + " ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done; "
            "[ -e " + flag + " ] && echo saw it", 20);
  batch.add("touch " + flag + "; echo made it; exit 3", 20);
  const std::vector<ScriptOutput> outputs = run_batch(shell_runner(), local_machine(), batch);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].output, "saw it\n");
  EXPECT_EQ(outputs[0].code, 0);
  EXPECT_EQ(outputs[1].output, "made it\n");
  EXPECT_EQ(outputs[1].code, 3);
}

// A part that does not parse fails alone; the others still run.
TEST(ScriptBatch, APartThatDoesNotParseFailsAlone) {
  ScriptBatch batch;
  batch.add("echo before", 30);
  batch.add("if then fi (", 30);
  batch.add("echo after", 30);
  const std::vector<ScriptOutput> outputs = run_batch(shell_runner(), local_machine(), batch);
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].output, "before\n");
  EXPECT_NE(outputs[1].code, 0);
  EXPECT_NE(outputs[1].output.find("rror"), std::string::npos) << outputs[1].output;
  EXPECT_EQ(outputs[2].output, "after\n");
  EXPECT_EQ(outputs[2].code, 0);
}

TEST(ScriptBatch, UntilFailureStopsAtTheFirstFailingPart) {
  TempDir dir;
  const std::string witness = dir.path() + "/ran";
  ScriptBatch batch(ScriptBatch::Flow::UntilFailure);
  batch.add("echo created", 30);
  batch.add("echo 'refused' >&2; exit 7", 30);
  batch.add("touch " + shell_quote(witness), 30);
  const std::vector<ScriptOutput> outputs = run_batch(shell_runner(), local_machine(), batch);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].output, "created\n");
  EXPECT_EQ(outputs[1].output, "refused\n");
  EXPECT_EQ(outputs[1].code, 7);
  EXPECT_NE(::access(witness.c_str(), F_OK), 0) << "a part after the failure ran";
}

// The runner replaces the output of a timed-out run with its message; the
// parts that had finished keep theirs, the one in progress and the later
// ones get the time-out.
TEST(ScriptBatch, ARunCutShortKeepsThePartsThatFinished) {
  for (ScriptBatch::Flow flow :
       {ScriptBatch::Flow::Independent, ScriptBatch::Flow::UntilFailure, ScriptBatch::Flow::Concurrent}) {
    ScriptBatch batch(flow);
    batch.add("echo done", 1);
    batch.add("echo started; sleep 60", 1);
    batch.add("echo never", 1);
    const std::vector<ScriptOutput> outputs = run_batch(shell_runner(), local_machine(), batch);
    ASSERT_EQ(outputs.size(), flow == ScriptBatch::Flow::UntilFailure ? 2u : 3u);
    EXPECT_EQ(outputs[0].output, "done\n");
    EXPECT_TRUE(outputs[0].exited_ok());
    for (size_t i = 1; i < outputs.size(); ++i) {
      EXPECT_EQ(outputs[i].end, RunEnd::TimedOut);
      EXPECT_EQ(outputs[i].output, "Local command timed out");
    }
  }
}

// A joined run past the cap is not split into parts it cut short: the parts
// that finished keep their results and every other fails with the runner's
// message, whether the runner stops the run or (a runner that only keeps its
// latest output) runs on to the end.
TEST(ScriptBatch, ARunPastTheCapFailsThePartsNotFinished) {
  struct RunsOn : Runner {
    ShellRunner shell{20000};
    ScriptOutput run(const Server& server, const std::string& script, uint64_t limit) override {
      return shell.run(server, script, limit);
    }
    ScriptOutput run_streaming(const Server& server, const std::string& script, uint64_t limit,
                               const OutputSink& sink, StreamKeep = StreamKeep::Latest) override {
      return shell.run_streaming(server, script, limit, sink, StreamKeep::Latest);
    }
    size_t output_cap() const override { return 20000; }
  } runs_on;
  ShellRunner stops(20000);
  const std::string message = "The server printed more than 19 KB; the run was stopped.";
  for (Runner* runner : std::initializer_list<Runner*>{&stops, &runs_on}) {
    for (ScriptBatch::Flow flow :
         {ScriptBatch::Flow::Independent, ScriptBatch::Flow::UntilFailure, ScriptBatch::Flow::Concurrent}) {
      ScriptBatch batch(flow);
      batch.add("head -c 15000 /dev/zero | tr '\\0' a", 30);
      batch.add("head -c 6000 /dev/zero", 30);
      batch.add("echo after", 30);
      const std::vector<ScriptOutput> outputs = run_batch(*runner, local_machine(), batch);
      ASSERT_EQ(outputs.size(), flow == ScriptBatch::Flow::UntilFailure ? 2u : 3u);
      EXPECT_EQ(outputs[0].output, std::string(15000, 'a'));
      EXPECT_TRUE(outputs[0].exited_ok());
      for (size_t i = 1; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i].end, RunEnd::OutputTooLarge) << i;
        EXPECT_EQ(outputs[i].code, -1) << i;
        EXPECT_EQ(outputs[i].output, message) << i;
      }
    }
  }
}

// The piece that crosses the cap may also hold the end of a part that
// finished: that part keeps its result however the output was cut in pieces.
TEST(ScriptBatch, ThePieceThatCrossesTheCapKeepsTheFinishedParts) {
  ScriptBatch batch(ScriptBatch::Flow::Independent);
  batch.add("first", 30);
  batch.add("second", 30);
  const std::string joined =
      batch.join({{std::string(15000, 'a'), 0, RunEnd::Exited}, {std::string(6000, 'b'), 0, RunEnd::Exited}}).seen;
  struct OnePiece : Runner {
    std::string text;
    ScriptOutput run(const Server&, const std::string&, uint64_t) override { return {}; }
    ScriptOutput run_streaming(const Server&, const std::string&, uint64_t, const OutputSink& sink,
                               StreamKeep) override {
      sink(text);  // all at once, as a loaded machine may deliver it
      return {output_too_large_message(20000), -1, RunEnd::OutputTooLarge};
    }
    size_t output_cap() const override { return 20000; }
  } runner;
  runner.text = joined;
  const std::vector<ScriptOutput> outputs = run_batch(runner, local_machine(), batch);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].output, std::string(15000, 'a'));
  EXPECT_TRUE(outputs[0].exited_ok());
  EXPECT_EQ(outputs[1].end, RunEnd::OutputTooLarge);
}

// What a stand-in runner relies on: the parts come back from the joined
// script exactly, and splitting what join prints gives the parts again.
TEST(ScriptBatch, PartsAndOutputsComeBackFromTheJoinedForm) {
  const std::vector<std::string> parts = {"echo 'a' \"b\" '\\''", "", "x ) 2>&1; s=$?; printf '\\n%s %s\\n'",
                                          "y; } # z"};
  for (ScriptBatch::Flow flow :
       {ScriptBatch::Flow::Independent, ScriptBatch::Flow::UntilFailure, ScriptBatch::Flow::Concurrent}) {
    ScriptBatch batch(flow);
    for (const std::string& part : parts) batch.add(part, 5);
    std::optional<ScriptBatch> back = ScriptBatch::from_script(batch.script());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->token(), batch.token());
    EXPECT_EQ(back->flow(), batch.flow());
    ASSERT_EQ(back->size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(back->part(i), parts[i]);

    const std::vector<ScriptOutput> outputs = {{"one", 0, RunEnd::Exited}, {"two\n", 0, RunEnd::Exited},
                                               {"", 0, RunEnd::Exited}, {"", 9, RunEnd::Exited}};
    const ScriptBatch::Joined joined = batch.join(outputs);
    const std::vector<ScriptOutput> split = batch.split(joined.run, joined.seen);
    ASSERT_EQ(split.size(), outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(split[i].output, outputs[i].output);
      EXPECT_EQ(split[i].code, outputs[i].code);
    }
  }
  EXPECT_FALSE(ScriptBatch::from_script("echo hello").has_value());
}

// Output cut inside a marker line, or a marker with a status that is no
// exit status, does not count as the part's end.
TEST(ScriptBatch, AnIncompleteMarkerLineIsNoEnd) {
  ScriptBatch batch;
  batch.add("a", 5);
  batch.add("b", 5);
  const std::string first = "\n__LVX_" + batch.token() + "_0__ ";
  const struct {
    std::string output;
    int code;
  } cases[] = {
      {"x" + first, 255},
      {"x" + first + "0", 255},
      {"x" + first + "1000\n", 255},
      {"x" + first + "-1\n", 255},
  };
  for (const auto& c : cases) {
    const std::vector<ScriptOutput> outputs = batch.split({c.output, c.code, RunEnd::Exited});
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].output, c.output);
    EXPECT_EQ(outputs[0].code, 255);
    EXPECT_EQ(outputs[1].code, 255);
  }
}

}  // namespace
}  // namespace lumivex
