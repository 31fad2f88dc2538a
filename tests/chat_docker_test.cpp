// Trying a model end to end: the stand-in vLLM image in the real Docker
// engine reached through the real SSH server, its key from the real Secret
// Service, the request sent from this computer and the answer streamed as
// events while it is generated; a Stop, and the server's refusals shown as
// such. "Copy as curl" gives a command that real curl runs against the same
// container with the key from the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/chat.h"
#include "commands/model_keys.h"
#include "exec/keychain.h"
#include "exec/spawn.h"
#include "support/docker_models_test.h"
#include "support/keyring_host.h"

namespace lumivex {
namespace {

using namespace testing_support;

// The events a request pushes, as the page would hear them.
class Events {
 public:
  void add(const Json& event) {
    std::lock_guard lock(mutex_);
    text_ += event.value("content", "");
    ++count_;
    changed_.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
    count_ = 0;
  }
  bool wait_for_any(int seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return count_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  int count_ = 0;
};

class ChatDockerTest : public DockerModelsTest {
 protected:
  ChatDockerTest() {
    setup_.through_ssh = true;
    // The stand-in refuses prompts of 64 words and more, and makes 50 tokens a second.
    setup_.extra_args = "--max-model-len 64 --stand-in-tokens-per-second 50";
  }
  void SetUp() override {
    use_session_bus(keyring_bus("bus"));
    ensure_core_application();
    DockerModelsTest::SetUp();
    state_->push_event = [this](const std::string& name, const Json& event) {
      if (name == "chat") events_.add(event);
    };
  }
  // Starts `model` with `access` (and arguments of its own when given) and,
  // unless told not to, waits until it answers.
  void start(const std::string& model, const std::string& access, std::optional<std::string> args = std::nullopt,
             bool wait = true) {
    Settings settings = state_->settings();
    settings.modelSettings.push_back({server_.id, model, args, std::nullopt, std::nullopt, access});
    state_->replace_settings(settings);
    const std::string started = ok_text("start_model", {{"model", model}});
    remove_at_end(model);
    const size_t at = started.find(" on port ");
    const int port = at == std::string::npos ? 0 : std::stoi(started.substr(at + 9));
    ASSERT_GT(port, 0) << started;
    if (wait) EXPECT_TRUE(wait_for_models(port, 30)) << started;
  }
  static Json ask(const std::string& text, int max_tokens) {
    return {{"system", "Answer briefly."},
            {"messages", {{{"role", "user"}, {"content", text}}}},
            {"temperature", 0.2},
            {"maxTokens", max_tokens}};
  }
  Json send(const std::string& model, const std::string& stream, const Json& request) {
    CommandResult answer = call("chat_send", {{"model", model}, {"streamId", stream}, {"request", request}});
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? *answer : Json::object();
  }
  Events events_;
};

TEST_F(ChatDockerTest, AKeyedModelStreamsItsAnswerAndAStopEndsIt) {
  const std::string model = folder("chat-" + std::to_string(::getpid()));
  start(model, "key", std::string("--max-model-len 4096 --stand-in-tokens-per-second 50"));

  const auto asked = std::chrono::steady_clock::now();
  const Json answer = send(model, "s1", ask("one two three", 5));
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(answer["outcome"], "done") << answer.dump();
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["text"], "one two three one two");
  EXPECT_EQ(events_.text(), "one two three one two") << "the events carry the whole answer";
  EXPECT_EQ(answer["finishReason"], "length");
  EXPECT_EQ(answer["promptTokens"], 5) << "the system prompt's words count";
  EXPECT_EQ(answer["completionTokens"], 5);
  ASSERT_TRUE(answer["ttftMs"].is_number());
  EXPECT_GT(answer["ttftMs"].get<double>(), 5) << "the stand-in waits one token before the first";
  // The four tokens after the first came within the whole answer's time, and
  // no faster than the stand-in's 50 a second (a loaded machine only slows
  // them, so the lower bound is the test's own clock, not a rate). When a
  // stalled connection hands over every token in one read, there is no time
  // between them to divide by, and the answer says so with no rate.
  if (!answer["tokensPerSecond"].is_null()) {
    ASSERT_TRUE(answer["tokensPerSecond"].is_number()) << answer.dump();
    EXPECT_GE(answer["tokensPerSecond"].get<double>(), 4 / whole) << answer.dump();
    EXPECT_LT(answer["tokensPerSecond"].get<double>(), 80) << answer.dump();
  }

  // A long answer, stopped after its first piece arrived.
  Json stopped;
  events_.clear();
  const auto begun = std::chrono::steady_clock::now();
  std::thread running([&] { stopped = send(model, "s2", ask("tell me more", 1000)); });
  ASSERT_TRUE(events_.wait_for_any(20));
  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("chat_stop", {{"streamId", "s2"}})->at("stopped").get<bool>());
  running.join();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(stopped["outcome"], "stopped") << stopped.dump();
  EXPECT_LT(std::chrono::duration<double>(ended - stop_at).count(), 2.0);
  EXPECT_LT(std::chrono::duration<double>(ended - begun).count(), 15.0) << "1000 tokens at 50 a second take 20 s";
  EXPECT_FALSE(call("chat_stop", {{"streamId", "s2"}})->at("stopped").get<bool>()) << "nothing runs any more";
}

TEST_F(ChatDockerTest, TheServersRefusalsAreShownAsSuch) {
  const std::string model = folder("chatno-" + std::to_string(::getpid()));
  start(model, "key");

  // A prompt past --max-model-len: vLLM's 400 with its message.
  std::string long_prompt;
  for (int i = 0; i < 70; ++i) long_prompt += "word ";
  Json answer = send(model, "r1", ask(long_prompt, 4));
  EXPECT_EQ(answer["outcome"], "refused") << answer.dump();
  EXPECT_EQ(answer["status"], 400);
  EXPECT_EQ(answer["message"],
            "This model's maximum context length is 64 tokens. However, your request has 72 input tokens. Please "
            "reduce the length of the input messages.");

  // A key the container does not take: 401.
  ASSERT_TRUE(system_keychain().store(kKeyService, "api-key/" + server_.id + "/" + model, "wrong-key-0123456789").ok());
  state_->model_keys.use_store(system_keychain());
  answer = send(model, "r2", ask("hello", 4));
  EXPECT_EQ(answer["outcome"], "refused") << answer.dump();
  EXPECT_EQ(answer["status"], 401);
  EXPECT_EQ(answer["message"], "Unauthorized");

  // A model still loading: its port is published, but nothing answers there.
  const std::string loading = folder("chatld-" + std::to_string(::getpid()));
  start(loading, "open", std::string("--max-model-len 64 --stand-in-delay 600"), false);
  answer = send(loading, "r3", ask("hello", 4));
  EXPECT_EQ(answer["outcome"], "unreachable") << answer.dump();
  EXPECT_TRUE(answer["message"].is_string());
  EXPECT_TRUE(answer["text"] == "");
}

TEST_F(ChatDockerTest, CopyAsCurlGivesTheSameRequestWithTheKeyFromTheEnvironment) {
  const std::string model = folder("chatc-" + std::to_string(::getpid()));
  start(model, "key");

  std::string copied;
  state_->put_on_clipboard = [&](const std::string& text) { copied = text; };
  CommandResult curl = call("copy_chat_curl", {{"model", model}, {"request", ask("alpha beta", 3)}});
  ASSERT_TRUE(curl.has_value()) << curl.error();
  EXPECT_EQ(copied, (*curl)["command"]);
  const std::string key = system_keychain().read(kKeyService, "api-key/" + server_.id + "/" + model).secret;
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(copied.find(key), std::string::npos);
  EXPECT_EQ((*curl)["keyVariable"], "LUMIVEX_API_KEY");
  EXPECT_NE(copied.find("$LUMIVEX_API_KEY"), std::string::npos);
  // Real curl runs it with the key in its environment.
  SpawnRequest run;
  run.program = "/bin/sh";
  run.args = {"-c", copied};
  run.environment = {{"LUMIVEX_API_KEY", key}};
  run.capture_output = true;
  Result<SpawnedProcess> started = spawn_process(run);
  ASSERT_TRUE(started) << started.error();
  ProcessOutcome out = run_process(std::move(*started), 30);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find(R"("delta":{"content":" beta"})"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("data: [DONE]"), std::string::npos) << out.out;
}

}  // namespace
}  // namespace lumivex
