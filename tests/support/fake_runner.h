// FakeRunner: a Runner for tests of command logic. It records every script
// it is given and answers from, in this order: the handler (when set and it
// answers), the first rule whose needle the script contains, the queue of
// outputs. A script nothing answers fails to start with a message naming it,
// so a test that forgot a case sees which script ran.
//
// Thread-safe: commands may run scripts from several threads.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/runner.h"

namespace lumivex::testing {

// An output of a run that exited with `code`.
inline ScriptOutput exited(std::string output, int code = 0) { return {std::move(output), code, RunEnd::Exited}; }

// An output of a run that did not exit: the runner's message and how it ended.
inline ScriptOutput ended(RunEnd end, std::string message) { return {std::move(message), -1, end}; }

class FakeRunner : public Runner {
 public:
  struct Call {
    Server server;
    std::string script;
    uint64_t limit_seconds = 0;
  };
  using Handler = std::function<std::optional<ScriptOutput>(const Server&, const std::string& script)>;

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
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({server, script, limit_seconds});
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

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> scripts;
    for (const Call& call : calls_) scripts.push_back(call.script);
    return scripts;
  }
  // How many recorded scripts contain `needle`.
  size_t count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Call& call : calls_) n += call.script.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<std::pair<std::string, ScriptOutput>> rules_;
  std::deque<ScriptOutput> queue_;
  std::vector<Call> calls_;
};

}  // namespace lumivex::testing
