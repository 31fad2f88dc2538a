#include "docker/engine_api.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

// Answers are read only up to a size; anything but JSON is unreadable.
TEST(EngineApi, ReadsJsonWithinItsBound) {
  EXPECT_EQ(parse_engine_json(" \r\n{\"a\":[1]}\n\n"), Json::parse(R"({"a":[1]})"));
  for (const std::string bad : {"", "{", "[1] x", "\"\xff\"", "Error response from daemon: x"}) {
    EXPECT_TRUE(parse_engine_json(bad).is_discarded()) << bad;
  }
  std::string large = "[\"" + std::string(kMaxEngineAnswerBytes, 'x') + "\"]";
  EXPECT_TRUE(parse_engine_json(large).is_discarded());
  large.resize(kMaxEngineAnswerBytes - 2);
  large += "\"]";
  EXPECT_TRUE(parse_engine_json(large).is_array());

  const Json answer = Json::parse(R"({"Name":"/a","State":7})");
  EXPECT_EQ(engine_text(answer, "Name"), "/a");
  EXPECT_EQ(engine_text(answer, "State"), "");
  EXPECT_EQ(engine_field(answer, "Missing"), nullptr);
  EXPECT_EQ(engine_field(Json::array({1}), "Name"), nullptr);
}

// One frame of a log without a TTY: the stream byte, three zero bytes, the
// payload's length as a big-endian uint32, the payload.
std::string frame(char stream, const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  return std::string{stream, 0, 0, 0, char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
}

TEST(EngineApi, TakesALogsFramesApart) {
  struct Case {
    std::string what;
    std::string raw;
    bool tty;
    size_t cap;
    std::string text;
  };
  const std::string big(300, 'x');
  const std::vector<Case> cases = {
      {"stdout and stderr in order", frame(1, "INFO a\n") + frame(2, "ERROR b\n") + frame(1, "c\n"), false, 100,
       "INFO a\nERROR b\nc\n"},
      {"an empty frame", frame(1, "") + frame(2, "x"), false, 100, "x"},
      // A length byte that is a line feed or above 0x7f is a length, never text.
      {"lengths of 10 and 300", frame(1, "0123456789") + frame(2, big), false, 1000, "0123456789" + big},
      {"cut inside a payload", (frame(1, "abc") + frame(2, "defgh")).substr(0, 11 + 8 + 2), false, 100, "abcde"},
      {"cut inside a header", frame(1, "abc") + std::string{2, 0, 0}, false, 100, "abc"},
      {"a length past the end", std::string{1, 0, 0, 0, char(0xff), char(0xff), char(0xff), char(0xff)} + "tail",
       false, 100, "tail"},
      {"a header that is not one ends it", frame(1, "ok\n") + "plain text after" + frame(1, "lost"), false, 100,
       "ok\n"},
      {"a stream byte above 3", std::string{4, 0, 0, 0, 0, 0, 0, 1} + "x", false, 100, ""},
      {"only the last bytes are kept", frame(1, "0123456789") + frame(2, "abcdef"), false, 8, "89abcdef"},
      {"a payload longer than the cap", frame(1, "0123456789"), false, 4, "6789"},
      {"a TTY's log is the text", std::string("\x01\x00 raw", 6), true, 100, std::string("\x01\x00 raw", 6)},
      {"a TTY's log keeps its end", "0123456789", true, 3, "789"},
      {"nothing", "", false, 100, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_log_text(c.raw, c.tty, c.cap), c.text) << c.what;
}

TEST(EngineApi, ReadsAHexDump) {
  // As `od -An -v -tx1` prints it: sixteen bytes a line, each line led by a space.
  EXPECT_EQ(bytes_of_hex_dump(" 01 00 00 00 00 00 00 02 68 0a\n ff\n", 100), std::string("\x01\0\0\0\0\0\0\x02h\n\xff", 11));
  EXPECT_EQ(bytes_of_hex_dump(" 41 42 43", 2), "AB");
  EXPECT_EQ(bytes_of_hex_dump(" 41 zz 43", 100), "A");
  EXPECT_EQ(bytes_of_hex_dump(" 41 4", 100), "A");
  EXPECT_EQ(bytes_of_hex_dump("", 100), "");
}

}  // namespace
}  // namespace lumivex
