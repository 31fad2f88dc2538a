#include "commands/chat_request.h"

#include <gtest/gtest.h>

#include "exec/spawn.h"

namespace lumivex {
namespace {

TEST(ChatRequest, ChecksWhatThePageSends) {
  struct Case {
    const char* name;
    Json request;
    const char* field;  // "" when accepted
  };
  const Json hello = Json::array({{{"role", "user"}, {"content", "Hello"}}});
  const std::vector<Case> cases = {
      {"one message", {{"messages", hello}}, ""},
      {"everything", {{"system", "Be brief."}, {"messages", hello}, {"temperature", 0}, {"maxTokens", 1}}, ""},
      {"nulls are absent", {{"system", nullptr}, {"messages", hello}, {"temperature", nullptr}}, ""},
      {"no messages", {{"messages", Json::array()}}, "/request/messages"},
      {"messages not a list", {{"messages", "Hello"}}, "/request/messages"},
      {"a system role in the list", {{"messages", {{{"role", "system"}, {"content", "x"}}, hello[0]}}},
       "/request/messages/0/role"},
      {"content not text", {{"messages", {{{"role", "user"}, {"content", 3}}}}}, "/request/messages/0/content"},
      {"the last one the model's", {{"messages", {hello[0], {{"role", "assistant"}, {"content", "Hi"}}}}},
       "/request/messages"},
      {"too hot", {{"messages", hello}, {"temperature", 2.5}}, "/request/temperature"},
      {"temperature as text", {{"messages", hello}, {"temperature", "1"}}, "/request/temperature"},
      {"no tokens", {{"messages", hello}, {"maxTokens", 0}}, "/request/maxTokens"},
      {"half a token", {{"messages", hello}, {"maxTokens", 1.5}}, "/request/maxTokens"},
      {"too many tokens", {{"messages", hello}, {"maxTokens", 1000001}}, "/request/maxTokens"},
      {"system not text", {{"system", 1}, {"messages", hello}}, "/request/system"},
      {"too much text", {{"messages", {{{"role", "user"}, {"content", std::string((4 << 20) + 1, 'a')}}}}},
       "/request/messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ChatRequest> read = read_chat_request(c.request);
    if (std::string(c.field).empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.failure().code, ErrorCode::InvalidField);
      EXPECT_EQ(read.failure().field, c.field);
    }
  }
}

TEST(ChatRequest, TheBodyStreamsWithUsageAndTheSystemPromptFirst) {
  Result<ChatRequest> read = read_chat_request(
      {{"system", "Be brief."}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0.5},
       {"maxTokens", 64}});
  ASSERT_TRUE(read);
  EXPECT_EQ(chat_body(*read, "qwen").dump(),
            R"({"model":"qwen","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}],)"
            R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.5,"max_tokens":64})");
  read->system.clear();
  read->temperature.reset();
  read->max_tokens.reset();
  EXPECT_EQ(chat_body(*read, "").dump(),
            R"({"messages":[{"role":"user","content":"Hi"}],"stream":true,"stream_options":{"include_usage":true}})");
}

// The curl command, run by /bin/sh with a curl that prints its arguments:
// the body arrives byte for byte and the key comes from the environment.
TEST(ChatRequest, TheCurlCommandSendsTheSameBodyAndReadsTheKeyFromTheEnvironment) {
  const Json body = {{"model", "m"},
                     {"messages", {{{"role", "user"}, {"content", "it's a \"test\" $HOME `id` \\ \n\u00e9"}}}},
                     {"stream", true}};
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "open");
    const std::string command = chat_curl_command("http://10.0.0.5:8001/v1", body, keyed);
    EXPECT_EQ(command.find("s3cret"), std::string::npos);
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", "curl() { for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done; }\n" + command};
    request.environment = {{kApiKeyVariable, "s3cret"}};
    request.capture_output = true;
    Result<SpawnedProcess> started = spawn_process(request);
    ASSERT_TRUE(started) << started.error();
    ProcessOutcome run = run_process(std::move(*started), 10);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string expected = "-N\n--\nhttp://10.0.0.5:8001/v1/chat/completions\n--\n-H\n--\nContent-Type: application/json\n--\n";
    if (keyed) expected += "-H\n--\nAuthorization: Bearer s3cret\n--\n";
    expected += "-d\n--\n" + body.dump() + "\n--\n";
    EXPECT_EQ(run.out, expected);
  }
}

TEST(ChatRequest, ReadsTheApiAddress) {
  struct Case {
    const char* endpoint;
    const char* host;  // nullptr: refused
    uint16_t port;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8001/v1", "127.0.0.1", 8001, "/v1"},
      {"http://gpu-box:8000/v1/", "gpu-box", 8000, "/v1"},
      {"http://[::1]:9000/v1", "::1", 9000, "/v1"},
      {"http://host/v1", "host", 80, "/v1"},
      {"https://host:8000/v1", nullptr, 0, ""},
      {"http://host:0/v1", nullptr, 0, ""},
      {"http://host:65536/v1", nullptr, 0, ""},
      {"http://host:80x/v1", nullptr, 0, ""},
      {"http://:80/v1", nullptr, 0, ""},
      {"http://user@host:80/v1", nullptr, 0, ""},
      {"http://host:80/v1\r\nX: y", nullptr, 0, ""},
      {"http://[::1/v1", nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    std::optional<HttpAddress> address = http_address(c.endpoint);
    if (!c.host) {
      EXPECT_FALSE(address);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->path, c.path);
  }
}

}  // namespace
}  // namespace lumivex
