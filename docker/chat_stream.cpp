#include "docker/chat_stream.h"

#include <algorithm>
#include <cctype>

#include "base/json.h"

namespace lumivex {

namespace {

constexpr size_t kMaxSizeLineBytes = 1024;  // a chunk's size line, extensions included
constexpr size_t kMaxMessageBytes = 500;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A JSON text read without exceptions; nullopt when it is not JSON.
std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<uint64_t> count_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Cut to kMaxMessageBytes at a character boundary, first line only.
std::string short_text(std::string_view text) {
  text = trim(text.substr(0, text.find('\n')));
  if (text.size() <= kMaxMessageBytes) return std::string(text);
  size_t end = kMaxMessageBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// The message of an error object: {"message": …} or a plain text.
std::optional<std::string> message_of(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto message = error.find("message");
    if (message != error.end() && message->is_string()) return message->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// ---- Server-sent events ---------------------------------------------------

bool SseReader::feed(std::string_view bytes, std::vector<std::string>& events) {
  if (!error_.empty()) return false;
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      end_line(events);
      if (!error_.empty()) return false;
      continue;
    }
    if (line_.size() >= kMaxSseLineBytes) {
      error_ = "A line of the answer is longer than " + std::to_string(kMaxSseLineBytes >> 20) + " MiB.";
      return false;
    }
    line_.push_back(c);
  }
  return true;
}

void SseReader::end_line(std::vector<std::string>& events) {
  if (line_.empty()) {
    if (has_data_) events.push_back(std::move(data_));
    data_.clear();
    has_data_ = false;
    return;
  }
  std::string_view line = line_;
  if (line.front() != ':') {
    const size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (data_.size() + value.size() + 1 > kMaxSseEventBytes) {
        error_ = "An event of the answer is longer than " + std::to_string(kMaxSseEventBytes >> 20) + " MiB.";
        line_.clear();
        return;
      }
      if (has_data_) data_.push_back('\n');
      data_.append(value);
      has_data_ = true;
    }
  }
  line_.clear();
}

// ---- Chat chunks ----------------------------------------------------------

std::optional<ChatChunk> read_chat_chunk(std::string_view data) {
  ChatChunk chunk;
  if (trim(data) == "[DONE]") {
    chunk.done = true;
    return chunk;
  }
  std::optional<Json> value = parse(data);
  if (!value || !value->is_object()) return std::nullopt;
  const Json& object = *value;
  // An error sent in place of a chunk: {"error": {...}} or {"object":"error", "message": ...}.
  if (auto error = object.find("error"); error != object.end() && !error->is_null()) {
    std::optional<std::string> message = message_of(*error);
    chunk.error = message ? *message : std::string("The server reported an error.");
    return chunk;
  }
  if (auto kind = object.find("object"); kind != object.end() && *kind == "error") {
    std::optional<std::string> message = message_of(object);
    chunk.error = message ? *message : std::string("The server reported an error.");
    return chunk;
  }
  if (auto choices = object.find("choices"); choices != object.end() && !choices->is_null()) {
    if (!choices->is_array()) return std::nullopt;
    for (const Json& choice : *choices) {
      if (!choice.is_object()) return std::nullopt;
      // Only the first choice is asked for (n = 1).
      if (auto index = choice.find("index"); index != choice.end() && *index != 0) continue;
      if (auto delta = choice.find("delta"); delta != choice.end() && !delta->is_null()) {
        if (!delta->is_object()) return std::nullopt;
        for (const char* key : {"content"}) {
          auto text = delta->find(key);
          if (text == delta->end() || text->is_null()) continue;
          if (!text->is_string()) return std::nullopt;
          chunk.content += text->get<std::string>();
        }
        for (const char* key : {"reasoning_content", "reasoning"}) {
          auto text = delta->find(key);
          if (text == delta->end() || text->is_null()) continue;
          if (!text->is_string()) return std::nullopt;
          chunk.reasoning += text->get<std::string>();
          break;
        }
      }
      if (auto finish = choice.find("finish_reason"); finish != choice.end() && !finish->is_null()) {
        if (!finish->is_string()) return std::nullopt;
        chunk.finish_reason = finish->get<std::string>();
      }
    }
  }
  if (auto usage = object.find("usage"); usage != object.end() && !usage->is_null()) {
    if (!usage->is_object()) return std::nullopt;
    chunk.prompt_tokens = count_of(*usage, "prompt_tokens");
    chunk.completion_tokens = count_of(*usage, "completion_tokens");
  }
  return chunk;
}

std::string chat_error_message(std::string_view body) {
  if (trim(body).empty()) return "";
  std::optional<Json> value = parse(body);
  if (value && value->is_object()) {
    const Json& object = *value;
    if (auto error = object.find("error"); error != object.end()) {
      if (std::optional<std::string> message = message_of(*error)) return short_text(*message);
    }
    if (std::optional<std::string> message = message_of(object)) return short_text(*message);
    if (auto detail = object.find("detail"); detail != object.end()) {
      if (detail->is_string()) return short_text(detail->get<std::string>());
      if (detail->is_array() && !detail->empty() && detail->front().is_object()) {
        auto msg = detail->front().find("msg");
        if (msg != detail->front().end() && msg->is_string()) return short_text(msg->get<std::string>());
      }
    }
  }
  return short_text(body);
}

// ---- The HTTP response ----------------------------------------------------

void ChatAnswerReader::fail(std::string why) {
  stage_ = Stage::Failed;
  failure_ = std::move(why);
}

void ChatAnswerReader::feed(std::string_view bytes, std::vector<ChatChunk>& chunks) {
  if (stage_ != Stage::Head) {
    body_bytes(bytes, chunks);
    return;
  }
  head_.append(bytes);
  read_head(chunks);
  if (stage_ == Stage::Head && head_.size() > kMaxHttpHeadBytes) fail("The server's answer has a head longer than 64 KiB.");
}

// Takes complete heads off head_: interim (1xx) ones are passed over; the
// final one sets the stage and hands what follows it to the body.
void ChatAnswerReader::read_head(std::vector<ChatChunk>& chunks) {
  while (stage_ == Stage::Head) {
    // Each feed looks only at what it added (and the three bytes before).
    const size_t from = head_scanned_ > 3 ? head_scanned_ - 3 : 0;
    head_scanned_ = head_.size();
    size_t end = head_.find("\r\n\r\n", from);
    size_t skip = 4;
    const size_t bare = head_.find("\n\n", from);
    if (bare != std::string::npos && (end == std::string::npos || bare < end)) end = bare, skip = 2;
    if (end == std::string::npos || end > kMaxHttpHeadBytes) return;
    std::string rest = head_.substr(end + skip);
    const std::string head = head_.substr(0, end);
    head_ = std::move(rest);
    head_scanned_ = 0;
    if (!parse_head(head)) return;
    if (status_ >= 100 && status_ < 200) continue;
    stage_ = status_ == 200 ? Stage::Streaming : Stage::Refused;
    if (status_ == 200 && !event_stream_) {
      fail("The server did not stream its answer (HTTP " + std::to_string(status_) + " without text/event-stream).");
      return;
    }
    std::string body = std::move(head_);
    head_.clear();
    if (framing_ == Framing::Length && remaining_ == 0) {
      if (stage_ == Stage::Refused) finish_refusal();
      else stage_ = Stage::Done, cut_ = true;
      return;
    }
    if (!body.empty()) body_bytes(body, chunks);
  }
}

bool ChatAnswerReader::parse_head(std::string_view head) {
  size_t line_end = head.find('\n');
  std::string_view status_line = trim(head.substr(0, line_end));
  // "HTTP/1.1 200 OK"
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12 || status_line[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[11])) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    fail("The server did not answer with HTTP.");
    return false;
  }
  status_ = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  framing_ = Framing::Close;
  event_stream_ = false;
  bool has_length = false;
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 1);
    line_end = head.find('\n');
    std::string_view line = trim(head.substr(0, line_end));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string value = lower(trim(line.substr(colon + 1)));
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
      framing_ = Framing::Chunked;
    } else if (name == "content-length") {
      uint64_t length = 0;
      if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), ::isdigit)) {
        fail("The server's answer has an invalid Content-Length.");
        return false;
      }
      for (char c : value) length = length * 10 + uint64_t(c - '0');
      remaining_ = length;
      has_length = true;
    } else if (name == "content-type") {
      event_stream_ = value.rfind("text/event-stream", 0) == 0;
    }
  }
  // Chunked wins over a length (RFC 9112, 6.3).
  if (framing_ != Framing::Chunked && has_length) framing_ = Framing::Length;
  if (framing_ == Framing::Chunked) remaining_ = 0, chunk_step_ = ChunkStep::Size;
  return true;
}

void ChatAnswerReader::body_bytes(std::string_view bytes, std::vector<ChatChunk>& chunks) {
  // The content of the body, unframed, as it comes.
  auto content = [&](std::string_view piece) {
    if (piece.empty() || stage_ == Stage::Done || stage_ == Stage::Failed) return;
    // What passes the bound is not read; what comes before it is.
    const bool over = piece.size() > kMaxChatBodyBytes - body_seen_;
    if (over) piece = piece.substr(0, size_t(kMaxChatBodyBytes - body_seen_));
    body_seen_ += piece.size();
    auto past_bound = [&] {
      if (over && stage_ != Stage::Done && stage_ != Stage::Failed) {
        fail("The answer is longer than " + std::to_string(kMaxChatBodyBytes >> 20) + " MiB.");
      }
    };
    if (stage_ == Stage::Refused) {
      const size_t room = kMaxErrorBodyBytes - std::min(refusal_.size(), kMaxErrorBodyBytes);
      refusal_.append(piece.substr(0, room));
      past_bound();
      return;
    }
    std::vector<std::string> events;
    const bool read = events_.feed(piece, events);
    for (const std::string& data : events) {
      std::optional<ChatChunk> chunk = read_chat_chunk(data);
      if (!chunk) {
        fail("The server sent an event that is not a chat chunk: " + short_text(data));
        return;
      }
      const bool done = chunk->done;
      chunks.push_back(std::move(*chunk));
      if (done) {
        stage_ = Stage::Done;
        return;
      }
    }
    if (!read) fail(events_.error());
    past_bound();
  };
  auto body_end = [&] {
    if (stage_ == Stage::Refused) finish_refusal();
    else if (stage_ == Stage::Streaming) stage_ = Stage::Done, cut_ = true;  // ended without [DONE]
  };

  while (!bytes.empty() && (stage_ == Stage::Streaming || stage_ == Stage::Refused)) {
    if (refusal_done_) return;
    switch (framing_) {
      case Framing::Close:
        content(bytes);
        return;
      case Framing::Length: {
        const size_t take = size_t(std::min<uint64_t>(remaining_, bytes.size()));
        content(bytes.substr(0, take));
        remaining_ -= take;
        bytes.remove_prefix(take);
        if (remaining_ == 0) body_end();
        if (remaining_ == 0) return;
        break;
      }
      case Framing::Chunked: {
        if (chunk_step_ == ChunkStep::Data) {
          const size_t take = size_t(std::min<uint64_t>(remaining_, bytes.size()));
          content(bytes.substr(0, take));
          remaining_ -= take;
          bytes.remove_prefix(take);
          if (remaining_ == 0) chunk_step_ = ChunkStep::DataEnd;
          break;
        }
        // A line: the size line, the CR LF after the data, or a trailer line.
        const char c = bytes.front();
        bytes.remove_prefix(1);
        if (c != '\n') {
          if (size_line_.size() >= kMaxSizeLineBytes) {
            fail("The server's answer has a chunk line longer than 1 KiB.");
            return;
          }
          size_line_.push_back(c);
          break;
        }
        std::string_view line = trim(size_line_);
        if (chunk_step_ == ChunkStep::DataEnd) {
          if (!line.empty()) {
            fail("The server's answer breaks the chunked coding.");
            return;
          }
          chunk_step_ = ChunkStep::Size;
        } else if (chunk_step_ == ChunkStep::Trailer) {
          if (line.empty()) {
            size_line_.clear();
            body_end();
            return;
          }
        } else {
          line = line.substr(0, line.find(';'));
          line = trim(line);
          uint64_t size = 0;
          if (line.empty() || line.size() > 15) {
            fail("The server's answer breaks the chunked coding.");
            return;
          }
          for (char h : line) {
            const int digit = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                              : (h >= 'a' && h <= 'f')                    ? h - 'a' + 10
                              : (h >= 'A' && h <= 'F')                    ? h - 'A' + 10
                                                                          : -1;
            if (digit < 0) {
              fail("The server's answer breaks the chunked coding.");
              return;
            }
            size = size * 16 + uint64_t(digit);
          }
          remaining_ = size;
          chunk_step_ = size == 0 ? ChunkStep::Trailer : ChunkStep::Data;
        }
        size_line_.clear();
        break;
      }
    }
  }
}

void ChatAnswerReader::finish_refusal() {
  if (refusal_done_) return;
  refusal_done_ = true;
  failure_ = chat_error_message(refusal_);
}

void ChatAnswerReader::close() {
  switch (stage_) {
    case Stage::Head:
      fail(head_.empty() ? "The server closed the connection without answering."
                         : "The server closed the connection in the middle of its answer's head.");
      return;
    case Stage::Streaming:
      stage_ = Stage::Done;
      cut_ = true;
      return;
    case Stage::Refused:
      finish_refusal();
      return;
    case Stage::Done:
    case Stage::Failed:
      return;
  }
}

}  // namespace lumivex
