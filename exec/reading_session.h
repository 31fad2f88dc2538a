// A session that reads a server again and again: one repeating run (see
// Runner::run_repeating: locally one /bin/sh, remotely one ssh session over
// the shared master) on a thread of its own, its output cut into readings at
// the end line printed after each run.
//
// The output is outside input: a reading is kept only up to a cap. A reading
// that passes it is dropped (its bytes are skipped up to its end line) and
// reported as an error, so neither a long reading nor one without an end
// line can grow memory or hold up the readings after it.
//
// Thread-safety: ReadingSplitter is a value for one thread. A ReadingSession
// may be stopped from any thread; its `take` runs on the session's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "exec/runner.h"
#include "settings/settings.h"

namespace lumivex {

// Cuts a stream into readings, each ended by a line holding `end_line`
// alone (the output of one run, a line feed, the end line, a line feed).
class ReadingSplitter {
 public:
  using Take = std::function<void(Result<std::string> reading)>;

  ReadingSplitter(std::string end_line, size_t cap);

  // Takes the next piece of the stream (it may end anywhere) and hands `take`
  // each reading it completes, in order: its text (without the line feed
  // before the end line), or an error saying that a reading passed the cap
  // (once for that reading, when it passes it).
  void feed(std::string_view piece, const Take& take);

  // Bytes held for the reading in progress (at most about the cap).
  size_t held() const { return buffer_.size(); }

 private:
  std::string needle_;  // "\n" end_line "\n"
  size_t cap_;
  std::string buffer_;
  size_t searched_ = 0;  // the needle does not start before this offset
  bool dropping_ = false;
};

// The message of a reading dropped for passing `cap` bytes.
std::string reading_too_large_message(size_t cap);

// A repeating run on a thread of its own, handing each reading to `take`.
// When `take` answers false, or stop() is called, the run is stopped (its
// process group killed; a remote loop ends at its next print). When the run
// ends by itself, `take` gets an error with the run's last words and the
// session has ended(); nothing restarts it (its owner starts a new one).
class ReadingSession {
 public:
  using Take = std::function<bool(Result<std::string> reading)>;

  ReadingSession(Runner& runner, Server server, Runner::Repeat repeat, size_t cap, Take take);
  // Stops the run and waits for its thread.
  ~ReadingSession();
  ReadingSession(const ReadingSession&) = delete;
  ReadingSession& operator=(const ReadingSession&) = delete;

  // Asks the run to stop, without waiting.
  void stop();
  // True once the run has ended, stopped or by itself.
  bool ended() const { return state_->ended.load(); }

 private:
  struct State {
    StopSignal stop;
    std::atomic<bool> ended{false};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace lumivex
