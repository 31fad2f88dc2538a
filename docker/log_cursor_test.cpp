#include "docker/log_cursor.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(LogCursor, SinceIsOneNanosecondAfterTheStamp) {
  struct Case {
    std::string stamp;
    std::optional<std::string> since;
  };
  const std::vector<Case> cases = {
      {"2025-12-17T19:33:20.123456789Z", "1766000000.123456790"},
      {"2025-12-17T19:33:20.5Z", "1766000000.500000001"},
      {"2025-12-17T19:33:20Z", "1766000000.000000001"},
      {"2025-12-17T19:33:20.999999999Z", "1766000001.000000000"},
      {"2025-12-17T19:33:20.1234567891Z", std::nullopt},
      {"2025-12-17T19:33:20.Z", std::nullopt},
      {"2025-12-17T19:33:20.5", std::nullopt},
      {"2025-12-17T19:33:20.5Zx", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(since_after(c.stamp), c.since) << c.stamp;
}

TEST(LogCursor, StripsStampsAndKeepsTheLast) {
  LogChunk chunk = read_stamped_log(
      "2025-12-17T19:33:20.1Z INFO one\n2025-12-17T19:33:21Z \x1b[31mtwo\x1b[0m\nno stamp here\n", "old");
  EXPECT_EQ(chunk.text, "INFO one\n\x1b[31mtwo\x1b[0m\nno stamp here\n");
  EXPECT_EQ(chunk.cursor, "1766000001.000000001");
  EXPECT_EQ(read_stamped_log("", "1.000000001").cursor, "1.000000001");
  EXPECT_EQ(read_stamped_log("Error: No such container: x\n", "").text, "Error: No such container: x\n");
  EXPECT_TRUE(is_log_cursor("1766000001.000000001"));
  for (const char* bad : {"", "1766000001", "1766000001.1", "1.000000001; rm -rf /", ".000000001", "a.000000001"}) {
    EXPECT_FALSE(is_log_cursor(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumivex
