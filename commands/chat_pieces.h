// An answer's pieces on their way to the page as "chat" events. Each event
// changes the page, and each change costs the window a frame; a fast answer
// (100 tokens a second and more) would queue events behind frames the window
// cannot draw as fast. So a piece goes at once when the last event went out
// at least kChatEventGapMs before; pieces that come sooner are joined into
// one event, due when that gap has passed.
//
// Thread-safety: one object belongs to one request's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/json.h"

namespace lumivex {

inline constexpr int kChatEventGapMs = 25;

class ChatPieces {
 public:
  using Clock = std::chrono::steady_clock;
  // `send` gets each event: {content, reasoning, at}, `at` being the arrival
  // (ms since the epoch) of its first piece.
  explicit ChatPieces(std::function<void(Json)> send) : send_(std::move(send)) {}

  // A piece that arrived at `at` (ms since the epoch), read at `now`: sent at
  // once when the gap has passed, else held. Empty pieces are nothing.
  void add(const std::string& content, const std::string& reasoning, double at, Clock::time_point now);
  // Milliseconds until the held pieces are due (0: now); -1 when none are held.
  int due_in(Clock::time_point now) const;
  // Sends what is held, if anything.
  void send(Clock::time_point now);

 private:
  std::function<void(Json)> send_;
  bool held_ = false;
  bool sent_any_ = false;
  std::string content_;
  std::string reasoning_;
  double at_ = 0;
  Clock::time_point last_sent_{};
};

}  // namespace lumivex
