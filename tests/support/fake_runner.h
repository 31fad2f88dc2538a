// FakeRunner: a Runner for tests of command logic. It records every script
// it is given and answers from, in this order: the handler (when set and it
// answers), the first rule whose needle the script contains, the queue of
// outputs. A script nothing answers fails to start with a message naming it,
// so a test that forgot a case sees which script ran. A joined script
// (exec/script_batch.h) is recorded once and answered part by part, as a
// shell would run it: the parts stop where the flow or a run that does not
// exit stops them.
//
// Address look-ups (`ssh -G` on this computer, exec/ssh_address.h) are
// answered apart, as ssh answers for a host its configuration does not name
// (the host itself), or with the HostName a test gave with resolve(); they are
// counted by lookups(), not recorded among the calls.
//
// No process may start while a FakeRunner lives: its destructor fails the
// test when one did (exec/spawn.h counts them), unless the test said
// allow_processes() because it also runs something real on purpose.
//
// Thread-safe: commands may run scripts from several threads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/runner.h"
#include "exec/script_batch.h"
#include "exec/shell_words.h"
#include "exec/spawn.h"

namespace lumivex::testing {

// An output of a run that exited with `code`.
inline ScriptOutput exited(std::string output, int code = 0) { return {std::move(output), code, RunEnd::Exited}; }

// An output of a run that did not exit: the runner's message and how it ended.
inline ScriptOutput ended(RunEnd end, std::string message) { return {std::move(message), -1, end}; }

// The output of `script` when it is a joined script whose parts `answer`
// answers one by one; nothing when it is not a joined script.
inline std::optional<ScriptBatch::Joined> answer_batch(const std::string& script,
                                                       const std::function<ScriptOutput(const std::string&)>& answer) {
  std::optional<ScriptBatch> batch = ScriptBatch::from_script(script);
  if (!batch) return std::nullopt;
  std::vector<ScriptOutput> parts;
  for (size_t i = 0; i < batch->size(); ++i) {
    parts.push_back(answer(batch->part(i)));
    if (parts.back().end != RunEnd::Exited) break;
    if (batch->flow() == ScriptBatch::Flow::UntilFailure && parts.back().code != 0) break;
  }
  return batch->join(parts);
}

// The answer of ssh -G (`exec ssh [-F FILE] -G -p PORT -- [USER@]HOST`) run
// on this computer, as ssh prints it for a host whose HostName is
// `resolved[HOST]`, else the host itself; nothing for any other script.
inline std::optional<ScriptOutput> answer_lookup(const Server& server, const std::string& script,
                                                 const std::map<std::string, std::string>& resolved = {}) {
  if (!server.is_local() || script.rfind("exec ssh ", 0) != 0) return std::nullopt;
  Result<std::vector<std::string>> words = split_shell_words(script);
  if (!words || words->size() < 6 || std::find(words->begin(), words->end(), "-G") == words->end()) {
    return std::nullopt;
  }
  const std::string destination = words->back();
  const std::string port = (*words)[words->size() - 3];
  const size_t at = destination.rfind('@');
  const std::string host = at == std::string::npos ? destination : destination.substr(at + 1);
  const std::string user = at == std::string::npos ? "root" : destination.substr(0, at);
  auto configured = resolved.find(host);
  const std::string hostname = configured == resolved.end() ? host : configured->second;
  return exited("host " + host + "\nhostname " + hostname + "\nuser " + user + "\nport " + port + "\n");
}

class FakeRunner : public Runner {
 public:
  struct Call {
    Server server;
    std::string script;
    uint64_t limit_seconds = 0;
    std::vector<std::string> ran;  // the scripts that ran: the parts of a joined script that ran, or `script`
    std::string input;             // what run_with_input gave the script's standard input
  };
  using Handler = std::function<std::optional<ScriptOutput>(const Server&, const std::string& script)>;

  FakeRunner() : spawned_before_(spawn_count()) {}
  ~FakeRunner() override {
    if (!allow_processes_) {
      EXPECT_EQ(spawn_count(), spawned_before_) << "a test of logic behind the fake runner started a process";
    }
  }

  // Lets the test start processes of its own beside the fake.
  FakeRunner& allow_processes() {
    allow_processes_ = true;
    return *this;
  }
  // Answers address look-ups of `host` with `hostname`, as a HostName line
  // of the ssh configuration would.
  FakeRunner& resolve(std::string host, std::string hostname) {
    std::lock_guard lock(mutex_);
    resolved_[std::move(host)] = std::move(hostname);
    return *this;
  }
  // How many address look-ups ran.
  size_t lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

  // Answers every script that contains `needle` with `output`; earlier rules win.
  FakeRunner& when(std::string needle, ScriptOutput output) {
    std::lock_guard lock(mutex_);
    rules_.emplace_back(std::move(needle), std::move(output));
    return *this;
  }
  // Answers the next script no handler or rule answers.
  FakeRunner& queue(ScriptOutput output) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(output));
    return *this;
  }
  FakeRunner& handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return *this;
  }

  ScriptOutput run(const Server& server, const std::string& script, uint64_t limit_seconds) override {
    if (std::optional<ScriptOutput> address = look_up(server, script)) return *address;
    return play(server, script, limit_seconds).run;
  }

  // A joined script's output arrives as a shell prints it: up to where the
  // run ended, then the run's end.
  ScriptOutput run_streaming(const Server& server, const std::string& script, uint64_t limit_seconds,
                             const OutputSink& sink, StreamKeep = StreamKeep::Latest) override {
    Played played = play(server, script, limit_seconds);
    sink(played.streamed);
    return played.run;
  }

  ScriptOutput run_with_input(const Server& server, const std::string& script, const std::string& input,
                              uint64_t limit_seconds) override {
    return play(server, script, limit_seconds, input).run;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The script of each run, in order (a joined script once).
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> scripts;
    for (const Call& call : calls_) scripts.push_back(call.script);
    return scripts;
  }
  // How many scripts that ran (each part of a joined script on its own)
  // contain `needle`.
  size_t count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Call& call : calls_) {
      for (const std::string& script : call.ran) n += script.find(needle) != std::string::npos;
    }
    return n;
  }

 private:
  std::optional<ScriptOutput> look_up(const Server& server, const std::string& script) {
    std::lock_guard lock(mutex_);
    std::optional<ScriptOutput> answer = answer_lookup(server, script, resolved_);
    lookups_ += answer.has_value();
    return answer;
  }

  // How one run went: its end, and what a streaming caller saw of it.
  struct Played {
    ScriptOutput run;
    std::string streamed;
  };
  // Answers `script` (each part of a joined script on its own) and records the call.
  Played play(const Server& server, const std::string& script, uint64_t limit_seconds,
              const std::string& input = std::string()) {
    std::vector<std::string> ran;
    auto one = [&](const std::string& part) {
      ran.push_back(part);
      return answer(server, part);
    };
    std::optional<ScriptBatch::Joined> joined = answer_batch(script, one);
    ScriptOutput out = joined ? joined->run : one(script);
    record({server, script, limit_seconds, std::move(ran), input});
    std::string streamed = joined && out.end != RunEnd::Exited ? joined->seen : out.output;
    return {std::move(out), std::move(streamed)};
  }

  void record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  ScriptOutput answer(const Server& server, const std::string& script) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) {
      if (std::optional<ScriptOutput> answer = handler(server, script)) return *answer;
    }
    std::lock_guard lock(mutex_);
    for (const auto& [needle, output] : rules_) {
      if (script.find(needle) != std::string::npos) return output;
    }
    if (!queue_.empty()) {
      ScriptOutput next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    }
    return ended(RunEnd::FailedToStart, "FakeRunner has no answer for: " + script);
  }

  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<std::pair<std::string, ScriptOutput>> rules_;
  std::deque<ScriptOutput> queue_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> resolved_;
  size_t lookups_ = 0;
  const uint64_t spawned_before_;
  bool allow_processes_ = false;
};

}  // namespace lumivex::testing
