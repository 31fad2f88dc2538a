#include "commands/chat_pieces.h"

namespace lumivex {

void ChatPieces::add(const std::string& content, const std::string& reasoning, double at, Clock::time_point now) {
  if (content.empty() && reasoning.empty()) return;
  if (!held_) at_ = at;
  held_ = true;
  content_ += content;
  reasoning_ += reasoning;
  if (due_in(now) == 0) send(now);
}

int ChatPieces::due_in(Clock::time_point now) const {
  if (!held_) return -1;
  if (!sent_any_) return 0;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_sent_).count();
  return since >= kChatEventGapMs ? 0 : int(kChatEventGapMs - since);
}

void ChatPieces::send(Clock::time_point now) {
  if (!held_) return;
  Json event = Json::object();
  event["content"] = std::move(content_);
  event["reasoning"] = std::move(reasoning_);
  event["at"] = at_;
  content_.clear();
  reasoning_.clear();
  held_ = false;
  sent_any_ = true;
  last_sent_ = now;
  send_(std::move(event));
}

}  // namespace lumivex
