// Reading a streamed chat answer of vLLM's OpenAI-compatible server as its
// bytes arrive: the HTTP/1.1 response (status line, headers, then a body in
// the chunked transfer coding, of a known length, or up to the close), the
// server-sent events of a `text/event-stream` body, and the
// chat.completion.chunk objects in their `data:` lines (the content of each
// delta, the finish reason, the usage chunk that stream_options.include_usage
// asks for, and "[DONE]"). A refused request (any status but 200) gives the
// message of its error body as vLLM and its middleware write it.
//
// The answer is outside input: every piece is bounded (the head, one line of
// an event, one event, the whole body, an error body); past a bound the
// reader stops with a failure, never grows. The bytes may arrive split
// anywhere: feeding them whole or in pieces gives the same chunks.
//
// Thread-safety: a reader belongs to one thread at a time; the free
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivex {

inline constexpr size_t kMaxHttpHeadBytes = size_t(64) << 10;     // status line and headers
inline constexpr size_t kMaxSseLineBytes = size_t(1) << 20;       // one line of an event
inline constexpr size_t kMaxSseEventBytes = size_t(1) << 20;      // one event's data
inline constexpr uint64_t kMaxChatBodyBytes = uint64_t(256) << 20;  // the whole answer
inline constexpr size_t kMaxErrorBodyBytes = size_t(64) << 10;    // a refusal's body, kept for its message

// Server-sent events, as the HTML standard reads them: lines end with CR LF,
// LF or CR; "data" fields are joined with "\n"; a blank line ends the event;
// comments (":") and the other fields (event, id, retry) are not needed here
// and ignored.
class SseReader {
 public:
  // Reads `bytes`, appending the data of each event they complete to
  // `events`. False once a bound is passed (then error() says which), and
  // from then on.
  bool feed(std::string_view bytes, std::vector<std::string>& events);
  const std::string& error() const { return error_; }

 private:
  void end_line(std::vector<std::string>& events);
  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;
  std::string error_;
};

// What one event of the stream says.
struct ChatChunk {
  std::string content;    // the delta's text ("" for none)
  std::string reasoning;  // a reasoning model's delta (reasoning_content or reasoning)
  std::optional<std::string> finish_reason;
  std::optional<uint64_t> prompt_tokens;      // from a usage object
  std::optional<uint64_t> completion_tokens;  // from a usage object
  bool done = false;                          // the "[DONE]" event
  std::optional<std::string> error;           // an error object sent in the stream
};

// One event's data. Errors (nullopt): not a JSON object, or a chunk whose
// fields have other types than vLLM's.
std::optional<ChatChunk> read_chat_chunk(std::string_view data);

// The message of a refused request's body: vLLM's {"error":{"message":…}},
// its older {"object":"error","message":…}, the key check's
// {"error":"Unauthorized"} and FastAPI's {"detail":…} (a text, or a list of
// validation errors whose first "msg" is used); otherwise the body's first
// line, cut to 500 bytes; "" for an empty body.
std::string chat_error_message(std::string_view body);

// The whole response as the connection delivers it.
class ChatAnswerReader {
 public:
  enum class Stage {
    Head,       // reading the status line and headers
    Streaming,  // a 200 answer: its events
    Refused,    // another status: its body, for the message
    Done,       // the body ended ("[DONE]" or the end of the body)
    Failed,     // the response broke the protocol or a bound
  };

  // Reads `bytes`, appending the chunks they complete to `chunks`.
  void feed(std::string_view bytes, std::vector<ChatChunk>& chunks);
  // The connection closed: a body that runs to the close ends here, and a
  // stream cut before its end is noted (cut()).
  void close();

  Stage stage() const { return stage_; }
  int status() const { return status_; }
  // For Failed: what broke. For Refused (after close, or once its body is
  // whole): the server's message.
  const std::string& failure() const { return failure_; }
  // True when the connection closed before the answer ended.
  bool cut() const { return cut_; }
  // Whether the status and headers are read.
  bool has_head() const { return stage_ != Stage::Head; }
  // Whether nothing more is to be read: the stream ended, broke, or a
  // refusal's body is whole.
  bool finished() const {
    return stage_ == Stage::Done || stage_ == Stage::Failed || (stage_ == Stage::Refused && refusal_done_);
  }

 private:
  void read_head(std::vector<ChatChunk>& chunks);
  bool parse_head(std::string_view head);
  void body_bytes(std::string_view bytes, std::vector<ChatChunk>& chunks);
  void fail(std::string why);
  void finish_refusal();

  Stage stage_ = Stage::Head;
  int status_ = 0;
  std::string head_;
  size_t head_scanned_ = 0;  // how much of head_ was searched for its end
  std::string failure_;
  bool cut_ = false;
  bool event_stream_ = false;
  // Body framing.
  enum class Framing { Chunked, Length, Close } framing_ = Framing::Close;
  uint64_t remaining_ = 0;  // Length: bytes left; Chunked: bytes left of this chunk
  enum class ChunkStep { Size, Data, DataEnd, Trailer } chunk_step_ = ChunkStep::Size;
  std::string size_line_;
  uint64_t body_seen_ = 0;
  std::string refusal_;
  bool refusal_done_ = false;
  SseReader events_;
};

}  // namespace lumivex
