#include "docker/engine_api.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

// What engine_read_script printed, read back: through the API each answer
// before its status line, Docker's own line breaks and a CR LF around it;
// through the CLI its status and output; no marker, no answer.
TEST(EngineApi, ReadsWhatTheReadScriptPrinted) {
  const std::optional<EngineAnswer> api = read_engine_answer(
      "Welcome!\n__ENGINE__ api\n[{\"Id\":\"a\"}]\n\n__API__ 200\r\n{\"Version\":\"27.5.1\"}\n\n__API__ 200\n", 2);
  ASSERT_TRUE(api.has_value());
  EXPECT_TRUE(api->from_api);
  ASSERT_EQ(api->answers.size(), 2u);
  EXPECT_EQ(api->answers[0], Json::parse(R"([{"Id":"a"}])"));
  EXPECT_EQ(api->answers[1].value("Version", ""), "27.5.1");

  // Fewer answers than paths, or one that is not JSON: unreadable ones.
  const std::optional<EngineAnswer> short_api = read_engine_answer("__ENGINE__ api\nnot json\n__API__ 200\n", 2);
  ASSERT_TRUE(short_api.has_value());
  ASSERT_EQ(short_api->answers.size(), 2u);
  EXPECT_TRUE(short_api->answers[0].is_discarded());
  EXPECT_TRUE(short_api->answers[1].is_discarded());

  struct Case {
    std::string output;
    int status;
    std::string said;
  };
  const std::vector<Case> cli = {
      {"__ENGINE__ cli 0\nvllm/vllm-openai:latest\n", 0, "vllm/vllm-openai:latest\n"},
      {"__ENGINE__ cli 1\nCannot connect to the Docker daemon\n__ENGINE__ api\n", 1,
       "Cannot connect to the Docker daemon\n__ENGINE__ api\n"},
      {"__ENGINE__ cli 127", 127, ""},
      {"__ENGINE__ cli x1\n", -1, ""},
      {"__ENGINE__ cli 99999\n", -1, ""},
  };
  for (const Case& c : cli) {
    const std::optional<EngineAnswer> read = read_engine_answer(c.output, 1);
    ASSERT_TRUE(read.has_value()) << c.output;
    EXPECT_FALSE(read->from_api);
    EXPECT_EQ(read->cli_status, c.status) << c.output;
    EXPECT_EQ(read->cli_output, c.said) << c.output;
  }
  for (const char* none : {"", "ssh: connect to host h port 22: Connection refused\n", " __ENGINE__ api\n",
                           "__ENGINE__ other\n"}) {
    EXPECT_FALSE(read_engine_answer(none, 1).has_value()) << none;
  }
}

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
