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

}  // namespace
}  // namespace lumivex
