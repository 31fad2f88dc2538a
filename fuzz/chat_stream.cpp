// The reader of a streamed chat answer on any bytes: fed whole or in pieces
// of any size it reads the same chunks and ends the same way, what it hands
// on never outgrows what came in, and after the connection closes nothing is
// left to read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docker/chat_stream.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

namespace {

struct Outcome {
  std::vector<ChatChunk> chunks;
  ChatAnswerReader reader;
};

void read(Outcome& out, std::string_view bytes, size_t step) {
  for (size_t at = 0; at < bytes.size(); at += step) out.reader.feed(bytes.substr(at, step), out.chunks);
  out.reader.close();
}

bool same(const ChatChunk& a, const ChatChunk& b) {
  return a.content == b.content && a.reasoning == b.reasoning && a.finish_reason == b.finish_reason &&
         a.prompt_tokens == b.prompt_tokens && a.completion_tokens == b.completion_tokens && a.done == b.done &&
         a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = size_t(data[0] % 17) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole;
  Outcome pieces;
  read(whole, bytes, bytes.size() + 1);
  read(pieces, bytes, step);
  FUZZ_CHECK(whole.reader.finished() && pieces.reader.finished());
  FUZZ_CHECK(whole.reader.stage() == pieces.reader.stage());
  FUZZ_CHECK(whole.reader.status() == pieces.reader.status());
  FUZZ_CHECK(whole.reader.cut() == pieces.reader.cut());
  FUZZ_CHECK(whole.reader.failure() == pieces.reader.failure());
  FUZZ_CHECK(whole.chunks.size() == pieces.chunks.size());
  size_t handed = 0;
  for (size_t i = 0; i < whole.chunks.size(); ++i) {
    FUZZ_CHECK(same(whole.chunks[i], pieces.chunks[i]));
    handed += whole.chunks[i].content.size() + whole.chunks[i].reasoning.size();
  }
  FUZZ_CHECK(handed <= bytes.size());
  FUZZ_CHECK(whole.reader.failure().size() <= 2048);
  return 0;
}
