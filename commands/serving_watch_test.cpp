#include "commands/serving_watch.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/fake_runner.h"

namespace lumivex {
namespace {

using testing::exited;
using testing::FakeRunner;

constexpr const char* kId = "6a1d2c3b-4e5f-4a7b-8c9d-0e1f2a3b4c5d";

Settings settings_with_server() {
  Settings settings;
  settings.servers = {Server{kId, "gpu", "remote", "gpu-box", 22, "me", "", "/data/models"}};
  return settings;
}

// The random word after "M=" in a script.
std::string marker_of(const std::string& script) {
  const size_t at = script.find("M=");
  return at == std::string::npos ? "" : script.substr(at + 2, script.find('\n', at) - at - 2);
}

// A vLLM page with these counters.
std::string page(double running, double prompt, double generation, double ttft_fast, double ttft_slow) {
  auto n = [](double v) { return std::to_string(v); };
  return "vllm:num_requests_running{engine=\"0\",model_name=\"m\"} " + n(running) + "\n" +
         "vllm:kv_cache_usage_perc{engine=\"0\",model_name=\"m\"} 0.25\n" +
         "vllm:prompt_tokens_total{engine=\"0\",model_name=\"m\"} " + n(prompt) + "\n" +
         "vllm:generation_tokens_total{engine=\"0\",model_name=\"m\"} " + n(generation) + "\n" +
         "vllm:time_to_first_token_seconds_bucket{engine=\"0\",le=\"0.1\",model_name=\"m\"} " + n(ttft_fast) + "\n" +
         "vllm:time_to_first_token_seconds_bucket{engine=\"0\",le=\"1.0\",model_name=\"m\"} " +
         n(ttft_fast + ttft_slow) + "\n" +
         "vllm:time_to_first_token_seconds_bucket{engine=\"0\",le=\"+Inf\",model_name=\"m\"} " +
         n(ttft_fast + ttft_slow) + "\n";
}

// Answers a probe script as the server would: the port Docker publishes is
// 8001; `answers` says whether the API answers there.
std::optional<ScriptOutput> probe_answer(const std::string& script, const std::string& body, bool answers = true) {
  const std::string m = marker_of(script);
  if (m.empty() || !contains(script, "/metrics")) return std::nullopt;
  const std::string code = answers ? "200" : "000";
  return exited(m + " port 8001\n" + (answers ? body : "") + "\n" + m + " code " + code + "\n");
}

TEST(ServingWatch, ModelMetricsReadsThePortOnceThenOnlyThePage) {
  FakeRunner runner;
  int reading = 0;
  runner.handler([&](const Server&, const std::string& script) {
    ++reading;
    return probe_answer(script, reading == 1 ? page(1, 100, 200, 1, 0) : page(0, 150, 400, 1, 1));
  });
  AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings_with_server(), runner);

  Result<Json> first = model_metrics(state, kId, "lvx-m");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["requestsRunning"], 1.0);
  EXPECT_EQ((*first)["kvCacheUsage"], 0.25);
  EXPECT_TRUE((*first)["promptTokensPerSecond"].is_null()) << "no rate on the first reading";
  EXPECT_TRUE((*first)["generationTokensPerSecond"].is_null());
  EXPECT_EQ((*first)["ttftP50"], 0.05);
  EXPECT_TRUE((*first)["requestsWaiting"].is_null()) << "a figure the page does not publish";

  Result<Json> second = model_metrics(state, kId, "lvx-m");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_GT((*second)["promptTokensPerSecond"].get<double>(), 0);
  EXPECT_GT((*second)["generationTokensPerSecond"].get<double>(),
            (*second)["promptTokensPerSecond"].get<double>());
  EXPECT_EQ((*second)["requestsRunning"], 0.0);

  const std::vector<std::string> scripts = runner.scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_TRUE(contains(scripts[0], "docker inspect"));
  EXPECT_FALSE(contains(scripts[1], "docker")) << "the known port is read directly: " << scripts[1];
  EXPECT_TRUE(contains(scripts[1], "http://127.0.0.1:8001"));
}

TEST(ServingWatch, AContainerNoLongerOnItsPortIsLookedUpAgain) {
  FakeRunner runner;
  runner.handler([&](const Server&, const std::string& script) {
    // The old port no longer answers; Docker names the container's new one.
    if (contains(script, "127.0.0.1:8001")) return probe_answer(script, "", false);
    const std::string m = marker_of(script);
    return std::optional<ScriptOutput>(exited(m + " port 8002\n" + page(2, 1, 1, 0, 0) + "\n" + m + " code 200\n"));
  });
  AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings_with_server(), runner);
  state.serving.add(kId, "lvx-m", 8001, VllmReading{}, 1);

  Result<Json> figures = model_metrics(state, kId, "lvx-m");
  ASSERT_TRUE(figures.has_value()) << figures.error();
  EXPECT_EQ((*figures)["requestsRunning"], 2.0);
  EXPECT_EQ(runner.scripts().size(), 2u);
  EXPECT_EQ(state.serving.port(kId, "lvx-m"), 8002);
}

TEST(ServingWatch, RefusesWhatItCannotRead) {
  FakeRunner runner;
  runner.handler([&](const Server&, const std::string& script) -> std::optional<ScriptOutput> {
    const std::string m = marker_of(script);
    return exited(m + " gone\nError response from daemon: No such object: lvx-gone\n");
  });
  AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings_with_server(), runner);
  EXPECT_EQ(model_metrics(state, kId, "lvx-gone").code(), ErrorCode::NotFound);
  EXPECT_EQ(model_metrics(state, kId, "no such; name").code(), ErrorCode::InvalidArguments);
  EXPECT_EQ(model_metrics(state, "6a1d2c3b-4e5f-4a7b-8c9d-000000000000", "lvx-m").code(), ErrorCode::NotFound);
  EXPECT_EQ(runner.scripts().size(), 1u);
}

TEST(ServingWatch, OneRunAnswersStatusFiguresAndGpusEachWithItsOwnFailure) {
  FakeRunner runner;
  runner.handler([&](const Server&, const std::string& script) -> std::optional<ScriptOutput> {
    if (contains(script, "nvidia-smi")) return exited("===NO NVIDIA-SMI===\n");
    if (contains(script, "/containers/$1/json")) {
      // The status script: lvx-a is ready on 8001, lvx-c loads, Docker
      // knows no lvx-b.
      const std::string m = marker_of(script);
      const auto inspected = [](const std::string& name, const std::string& port) {
        return R"({"Name":"/)" + name + R"(","State":{"Status":"running","Running":true,"Restarting":false,)"
               R"("ExitCode":0,"Error":"","StartedAt":"2026-12-17T02:30:33Z"},"RestartCount":0,)"
               R"("Config":{"Cmd":["--served-model-name","model-)" + name.substr(4) +
               R"("]},"NetworkSettings":{"Ports":{"8000/tcp":[{"HostIp":"0.0.0.0","HostPort":")" + port +
               R"("}]}}})" + "\n";
      };
      return exited(m + " state lvx-a\n" + inspected("lvx-a", "8001") + m + " now 1797474700\n" + m + " probe 200\n" +
                    m + " gone lvx-b\nError response from daemon: No such object: lvx-b\n" + m + " state lvx-c\n" +
                    inspected("lvx-c", "8003") + m + " now 1797474700\n" + m + " probe 000\n");
    }
    if (contains(script, "lvx-down") || contains(script, ":9009")) {
      const std::string m = marker_of(script);
      return exited(m + " port 9009\n\n" + m + " code 000\n");
    }
    return probe_answer(script, page(3, 10, 10, 0, 0));
  });
  AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings_with_server(), runner);
  Result<Json> watched =
      watch_server(state, kId, {"lvx-a", "lvx-b", "lvx-a"}, {"lvx-a", "lvx-down"}, true, std::nullopt, {"lvx-c", "lvx-a"});
  ASSERT_TRUE(watched.has_value()) << watched.error();
  const Json& answer = *watched;
  EXPECT_EQ(answer["status"]["lvx-a"]["state"], "ready") << answer.dump();
  EXPECT_EQ(answer["status"]["lvx-b"]["error"]["code"], "not_found") << answer.dump();
  EXPECT_EQ(answer["metrics"]["lvx-a"]["requestsRunning"], 3.0) << answer.dump();
  EXPECT_TRUE(contains(answer["metrics"]["lvx-down"]["error"]["message"].get<std::string>(), "does not answer"))
      << answer.dump();
  EXPECT_TRUE(answer["gpu"].contains("error")) << answer.dump();
  // The model check over its containers, from the same states, each named
  // by the model it serves; while one loads it names what to follow.
  EXPECT_EQ(answer["check"].dump(),
            R"J({"ok":true,"message":"model-a; loading: model-c (1 min)","state":"ready","containers":["lvx-a","lvx-c"]})J");
  // One run on the server for all of it.
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].ran.size(), 4u) << "status, two pages and the GPUs";

  // Nothing asked: nothing runs.
  Result<Json> none = watch_server(state, kId, {}, {}, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->dump(), R"({"status":{},"metrics":{},"gpu":null,"check":null})");
  EXPECT_EQ(runner.calls().size(), 1u);
}

}  // namespace
}  // namespace lumivex
