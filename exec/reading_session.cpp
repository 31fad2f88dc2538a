#include "exec/reading_session.h"

#include <utility>

#include "base/text.h"

namespace lumivex {

ReadingSplitter::ReadingSplitter(std::string end_line, size_t cap)
    : needle_("\n" + std::move(end_line) + "\n"), cap_(cap) {}

std::string reading_too_large_message(size_t cap) {
  return "A reading from the server was larger than " + std::to_string(cap >> 10) + " KiB; it was dropped.";
}

void ReadingSplitter::feed(std::string_view piece, const Take& take) {
  buffer_.append(piece);
  // The bytes kept while skipping: enough to find a needle that a piece cuts.
  const size_t tail = needle_.size() - 1;
  while (true) {
    const size_t at = buffer_.find(needle_, searched_);
    if (at == std::string::npos) {
      if (!dropping_ && buffer_.size() > cap_ + needle_.size()) {
        dropping_ = true;
        take(fail(reading_too_large_message(cap_)));
      }
      if (dropping_ && buffer_.size() > tail) buffer_.erase(0, buffer_.size() - tail);
      searched_ = buffer_.size() > tail ? buffer_.size() - tail : 0;
      return;
    }
    if (dropping_) {
      dropping_ = false;
    } else if (at > cap_) {
      take(fail(reading_too_large_message(cap_)));
    } else {
      take(buffer_.substr(0, at));
    }
    buffer_.erase(0, at + needle_.size());
    searched_ = 0;
  }
}

ReadingSession::ReadingSession(Runner& runner, Server server, Runner::Repeat repeat, size_t cap, Take take)
    : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, &runner, server = std::move(server), repeat = std::move(repeat), cap,
                         take = std::move(take)] {
    ReadingSplitter splitter(repeat.end_line, cap);
    const ReadingSplitter::Take give = [&](Result<std::string> reading) {
      if (reading) reading = decode_utf8_lossy(*reading);
      if (!take(std::move(reading))) state->stop.raise();
    };
    const ScriptOutput run = runner.run_repeating(
        server, repeat,
        [&](const std::string& piece) {
          if (!state->stop.raised()) splitter.feed(piece, give);
        },
        state->stop);
    if (!state->stop.raised()) {
      std::string said = trim_whitespace(run.output);
      if (said.size() > 600) said = said.substr(said.size() - 600);
      take(fail("The reading session on the server ended" + (said.empty() ? std::string(".") : ": " + said)));
    }
    state->ended = true;
  });
}

ReadingSession::~ReadingSession() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void ReadingSession::stop() { state_->stop.raise(); }

}  // namespace lumivex
