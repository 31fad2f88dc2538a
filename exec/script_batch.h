// Scripts that a command runs one after another, without needing an answer
// in between, joined into one script: one run (one SSH session, one round
// trip) instead of one run each.
//
// Each part runs through eval in a subshell of its own, with its standard
// error merged into its output: a part's `exit` or syntax error ends only
// that part, and the output of one part never drifts into another's. After each part the joined script
// prints a marker line that holds a random token made for this batch, the
// part's number and its exit status; nothing a part prints (a folder name, a
// container's output) can forge a marker without knowing the token.
// split() cuts the run's output at those lines back into one ScriptOutput per
// part, as if each part had run alone. A run cut short (time-out, lost
// connection, killed) keeps the parts that had finished; the part in
// progress, and every later one, gets the run's own failure.
//
// In Concurrent flow the parts run at once, as one pipeline in which each
// part's output waits in a pipe until the parts before it have printed; the
// output reads exactly as in Independent flow. A part that prints more than a
// pipe holds (64 KiB on Linux) waits there for its turn.
//
// Thread-safety: a batch is a value; const members may be used from any
// thread. run_batch may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/runner.h"
#include "settings/settings.h"

namespace lumivex {

class ScriptBatch {
 public:
  // Independent: every part runs, whatever the others did.
  // UntilFailure: a part runs only when every part before it exited with
  // status 0 (like `&&`); the parts after a failing one do not run.
  // Concurrent: every part runs, all at once (see above); for parts that do
  // not depend on each other's effects.
  enum class Flow { Independent, UntilFailure, Concurrent };

  // A batch with a fresh random token.
  explicit ScriptBatch(Flow flow = Flow::Independent);

  // Adds a part and the time limit it would have had as a run of its own.
  void add(std::string script, uint64_t limit_seconds);

  // The joined script.
  std::string script() const;

  // The time limit of the joined run: the sum of the parts' limits, or in
  // Concurrent flow the largest of them.
  uint64_t limit_seconds() const;

  size_t size() const { return parts_.size(); }
  Flow flow() const { return flow_; }
  const std::string& token() const { return token_; }
  const std::string& part(size_t index) const { return parts_[index].script; }

  // The output of each part, in order, from the joined run's `run`. When the
  // run did not exit normally, `seen` holds the output that arrived before it
  // ended (the runner replaces the output with its own message then), so
  // that the parts that had finished keep their results. In UntilFailure
  // flow the parts after the first failing one did not run and have no
  // entry; in the other flows every part has one.
  std::vector<ScriptOutput> split(const ScriptOutput& run, const std::string& seen = std::string()) const;

  // The output a shell gives for the joined script when its parts end as
  // `parts` say, up to the first part that did not exit (whose output is the
  // runner's message and ends the run). For stand-in runners in tests.
  struct Joined {
    std::string seen;    // what the run printed before it ended
    ScriptOutput run;    // how the run ended
  };
  Joined join(const std::vector<ScriptOutput>& parts) const;

  // The batch that `script` was joined from, or nothing when `script` is not
  // a joined script. For stand-in runners in tests, which answer each part.
  static std::optional<ScriptBatch> from_script(const std::string& script);

 private:
  struct Part {
    std::string script;
    uint64_t limit_seconds = 0;
  };
  std::string marker(size_t index) const;
  std::string concurrent_body() const;

  Flow flow_;
  std::string token_;
  std::vector<Part> parts_;
};

// Runs the joined script of `batch` on `server` through `runner` and splits
// its output (see ScriptBatch::split). A joined run that prints more than the
// runner's output_cap is stopped: the parts that finished before keep their
// results, the others end as RunEnd::OutputTooLarge with the runner's message.
// With `input` (see Runner::run_with_input), the parts of an Independent or
// UntilFailure batch share it as their standard input, in order; a run with
// input is not streamed, so when it does not exit every part gets its failure.
std::vector<ScriptOutput> run_batch(Runner& runner, const Server& server, const ScriptBatch& batch,
                                    const std::string& input = std::string());

}  // namespace lumivex
