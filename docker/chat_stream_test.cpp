#include "docker/chat_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivex {
namespace {

// A body in the chunked coding, one chunk per piece, as uvicorn sends it.
std::string chunked(const std::vector<std::string>& pieces) {
  std::string out;
  char size[32];
  for (const std::string& piece : pieces) {
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

const char* kStreamHead =
    "HTTP/1.1 200 OK\r\ndate: Thu, 17 Dec 2026 10:00:00 GMT\r\nserver: uvicorn\r\n"
    "content-type: text/event-stream; charset=utf-8\r\ntransfer-encoding: chunked\r\n\r\n";

// vLLM's chunks (serving_chat.py: the role chunk, content deltas, the finish
// chunk with stop_reason, the usage chunk with empty choices, [DONE]).
std::vector<std::string> stream_events() {
  const std::string prefix =
      R"({"id":"chatcmpl-1d3b","object":"chat.completion.chunk","created":1797521708,"model":"qwen")";
  return {
      "data: " + prefix + R"(,"choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})" + "\n\n",
      "data: " + prefix + R"(,"choices":[{"index":0,"delta":{"content":"Hel"},"logprobs":null,"finish_reason":null}]})" + "\n\n",
      "data: " + prefix + R"(,"choices":[{"index":0,"delta":{"content":"lo \u00e9"},"logprobs":null,"finish_reason":null}]})" + "\n\n",
      "data: " + prefix + R"(,"choices":[{"index":0,"delta":{"reasoning_content":"hm"},"logprobs":null,"finish_reason":null}]})" + "\n\n",
      "data: " + prefix + R"(,"choices":[{"index":0,"delta":{"content":"!"},"logprobs":null,"finish_reason":"length","stop_reason":null}]})" + "\n\n",
      "data: " + prefix + R"(,"choices":[],"usage":{"prompt_tokens":12,"total_tokens":16,"completion_tokens":4}})" + "\n\n",
      "data: [DONE]\n\n",
  };
}

struct Read {
  std::vector<ChatChunk> chunks;
  ChatAnswerReader reader;
};

// Feeds `bytes` in pieces of `step` bytes (0: whole), then closes when asked.
void read_all(Read& read, const std::string& bytes, size_t step, bool close = true) {
  if (step == 0) step = bytes.size() + 1;
  for (size_t at = 0; at < bytes.size(); at += step) read.reader.feed(std::string_view(bytes).substr(at, step), read.chunks);
  if (close) read.reader.close();
}

std::string joined(const std::vector<ChatChunk>& chunks) {
  std::string out;
  for (const ChatChunk& c : chunks) out += c.content;
  return out;
}

TEST(ChatStream, ReadsVllmsStreamWholeOrInAnyPieces) {
  const std::string response = kStreamHead + chunked(stream_events());
  for (size_t step : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(64), size_t(1000)}) {
    SCOPED_TRACE("pieces of " + std::to_string(step));
    Read read;
    read_all(read, response, step, false);
    EXPECT_EQ(read.reader.stage(), ChatAnswerReader::Stage::Done);
    EXPECT_TRUE(read.reader.finished());
    EXPECT_FALSE(read.reader.cut());
    EXPECT_EQ(read.reader.status(), 200);
    ASSERT_EQ(read.chunks.size(), 7u);
    EXPECT_EQ(joined(read.chunks), "Hello \xC3\xA9!");
    EXPECT_EQ(read.chunks[3].reasoning, "hm");
    EXPECT_EQ(read.chunks[4].finish_reason.value_or(""), "length");
    EXPECT_EQ(read.chunks[5].prompt_tokens.value_or(0), 12u);
    EXPECT_EQ(read.chunks[5].completion_tokens.value_or(0), 4u);
    EXPECT_TRUE(read.chunks[6].done);
  }
}

// mlx_lm.server's stream (mlx_lm/server.py): an HTTP/1.0 answer of
// BaseHTTPRequestHandler whose body runs to the close, a keepalive comment
// while the prompt is processed, deltas that repeat the role, reasoning
// under "reasoning", a last chunk with only the finish reason, the usage
// chunk, [DONE].
std::string mlx_stream() {
  const std::string prefix =
      R"({"id": "chatcmpl-4125251b-b310-420d-afd5-3350aa5a5a9f", "system_fingerprint": "0.28.3-0.29.2-macOS-15.6.1-arm64-arm-64bit-applegpu_g15s", "object": "chat.completion.chunk", "model": "default_model", "created": 1797533510)";
  return std::string("HTTP/1.0 200 OK\r\nServer: BaseHTTP/0.6 Python/3.12.8\r\nDate: Thu, 17 Dec 2026 18:51:50 GMT\r\n"
                     "Content-type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     "Access-Control-Allow-Origin: *\r\n\r\n") +
         ": keepalive 2/2\n\n" +
         "data: " + prefix + R"(, "choices": [{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "reasoning": "hm"}}]})" + "\n\n" +
         "data: " + prefix + R"(, "choices": [{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "content": "alpha"}}]})" + "\n\n" +
         "data: " + prefix + R"(, "choices": [{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "content": " beta"}}]})" + "\n\n" +
         "data: " + prefix + R"(, "choices": [{"index": 0, "finish_reason": "length", "delta": {"role": "assistant"}}]})" + "\n\n" +
         R"(data: {"id": "chatcmpl-4125251b", "object": "chat.completion", "model": "default_model", "created": 1797533510, "choices": [], "usage": {"prompt_tokens": 2, "completion_tokens": 2, "total_tokens": 4}})" + "\n\n" +
         "data: [DONE]\n\n";
}

TEST(ChatStream, ReadsMlxLmServersStreamToTheClose) {
  for (size_t step : {size_t(0), size_t(1), size_t(5), size_t(300)}) {
    SCOPED_TRACE("pieces of " + std::to_string(step));
    Read read;
    read_all(read, mlx_stream(), step);
    EXPECT_EQ(read.reader.stage(), ChatAnswerReader::Stage::Done);
    EXPECT_FALSE(read.reader.cut());
    EXPECT_EQ(read.reader.status(), 200);
    ASSERT_EQ(read.chunks.size(), 6u);
    EXPECT_EQ(read.chunks[0].reasoning, "hm");
    EXPECT_EQ(joined(read.chunks), "alpha beta");
    EXPECT_EQ(read.chunks[3].finish_reason.value_or(""), "length");
    EXPECT_EQ(read.chunks[4].completion_tokens.value_or(0), 2u);
    EXPECT_TRUE(read.chunks[5].done);
  }
}

TEST(ChatStream, ReadsTheFormsOfServerSentEvents) {
  // CR, LF and CR LF line ends; data lines joined; comments and other fields ignored.
  SseReader sse;
  std::vector<std::string> events;
  ASSERT_TRUE(sse.feed(": ping\r\nevent: x\rdata: a\ndata:b\r\nid: 3\r\n\r\ndata\n\ndata: c", events));
  EXPECT_EQ(events, (std::vector<std::string>{"a\nb", ""}));
  ASSERT_TRUE(sse.feed("\r", events));
  ASSERT_TRUE(sse.feed("\n\r\n", events));  // the LF of the split CR LF is not a second line end
  EXPECT_EQ(events.back(), "c");
  EXPECT_EQ(events.size(), 3u);
}

TEST(ChatStream, AnInterimAnswerIsPassedOverAndAnUncodedStreamReadsToTheClose) {
  std::string response = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\ncontent-type: text/event-stream\n\n";
  for (const std::string& e : stream_events()) response += e;
  Read read;
  read_all(read, response.substr(0, response.size() - 16), 5);  // cut inside the last events
  EXPECT_EQ(read.reader.status(), 200);
  EXPECT_EQ(read.reader.stage(), ChatAnswerReader::Stage::Done);
  EXPECT_TRUE(read.reader.cut());
  EXPECT_EQ(joined(read.chunks), "Hello \xC3\xA9!");
}

TEST(ChatStream, RefusalsGiveTheServersMessage) {
  const std::string context =
      "This model's maximum context length is 20 tokens. However, your request has 23 input tokens. Please "
      "reduce the length of the input messages.";
  struct Case {
    const char* name;
    int status;
    std::string head;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"vLLM's error object", 400, "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\n",
       R"({"error":{"message":")" + context + R"(","type":"BadRequestError","param":"input_tokens","code":400}})",
       context},
      {"vLLM's older error", 400, "HTTP/1.1 400 Bad Request\r\n",
       R"({"object":"error","message":")" + context + R"(","type":"BadRequestError","param":null,"code":400})", context},
      {"the key check", 401, "HTTP/1.1 401 Unauthorized\r\n", R"({"error":"Unauthorized"})", "Unauthorized"},
      {"FastAPI's detail", 404, "HTTP/1.1 404 Not Found\r\n", R"({"detail":"Not Found"})", "Not Found"},
      {"a validation list", 422, "HTTP/1.1 422 Unprocessable Entity\r\n",
       R"({"detail":[{"type":"missing","loc":["body","messages"],"msg":"Field required"}]})", "Field required"},
      {"a proxy's page", 503, "HTTP/1.1 503 Service Unavailable\r\n", "Service Unavailable\n<html>", "Service Unavailable"},
      {"no body", 503, "HTTP/1.1 503 Service Unavailable\r\n", "", ""},
  };
  for (const Case& c : cases) {
    for (int framing = 0; framing < 3; ++framing) {
      SCOPED_TRACE(std::string(c.name) + " framing " + std::to_string(framing));
      std::string response = c.head;
      if (framing == 0) response += "content-length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
      if (framing == 1) response += "transfer-encoding: chunked\r\n\r\n" + (c.body.empty() ? chunked({}) : chunked({c.body}));
      if (framing == 2) response += "connection: close\r\n\r\n" + c.body;
      Read read;
      read_all(read, response, 3, /*close=*/framing == 2);
      EXPECT_EQ(read.reader.stage(), ChatAnswerReader::Stage::Refused);
      EXPECT_TRUE(read.reader.finished());
      EXPECT_EQ(read.reader.status(), c.status);
      EXPECT_EQ(read.reader.failure(), c.message);
      EXPECT_TRUE(read.chunks.empty());
    }
  }
}

TEST(ChatStream, BrokenOrOversizedAnswersFailWithoutGrowing) {
  const std::string events_head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n";
  std::string long_event;  // data lines of 1000 bytes, past the bound of one event together
  for (size_t data = 0; data <= kMaxSseEventBytes; data += 1001) long_event += "data: " + std::string(1000, 'b') + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* failure_part;
  };
  const std::vector<Case> cases = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "did not answer with HTTP"},
      {"a head without end", "HTTP/1.1 200 OK\r\nx: " + std::string(kMaxHttpHeadBytes, 'a'), "head longer"},
      {"a line without end", events_head + "data: " + std::string(kMaxSseLineBytes + 1, 'a'), "line of the answer"},
      {"an event without end", events_head + long_event,
       "event of the answer"},
      {"a chunk size that is not hex",
       "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
       "chunked coding"},
      {"a chunk without its end",
       "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n2\r\nabX\r\n",
       "chunked coding"},
      {"an event that is no chunk", events_head + "data: {\"choices\":3}\n\n", "not a chat chunk"},
      {"an answer that does not stream", "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n{}",
       "did not stream"},
      {"a bad length", "HTTP/1.1 400 Bad Request\r\ncontent-length: -1\r\n\r\n", "Content-Length"},
      {"nothing", "", "without answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read read;
    read_all(read, c.bytes, 4096);
    EXPECT_EQ(read.reader.stage(), ChatAnswerReader::Stage::Failed);
    EXPECT_NE(read.reader.failure().find(c.failure_part), std::string::npos) << read.reader.failure();
  }
}

TEST(ChatStream, ErrorsInsideTheStreamAreChunksWithTheirMessage) {
  const std::string response =
      kStreamHead + chunked({R"(data: {"error":{"message":"The engine died.","type":"InternalServerError","param":null,"code":500}})"
                             "\n\n",
                             "data: [DONE]\n\n"});
  Read read;
  read_all(read, response, 0, false);
  ASSERT_EQ(read.chunks.size(), 2u);
  EXPECT_EQ(read.chunks[0].error.value_or(""), "The engine died.");
  EXPECT_EQ(read.reader.stage(), ChatAnswerReader::Stage::Done);
}

}  // namespace
}  // namespace lumivex
