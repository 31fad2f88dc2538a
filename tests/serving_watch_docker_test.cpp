// A served model's live figures against the test run's real Docker engine
// through the real SSH test host: the stand-in vLLM image publishes vLLM's
// /metrics page, and its figures move as requests are served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/text.h"
#include "exec/shell_runner.h"
#include "exec/spawn.h"
#include "support/docker_models_test.h"

namespace lumivex {
namespace {

class ServingWatchDocker : public testing_support::DockerModelsTest {
 protected:
  ServingWatchDocker() {
    setup_.through_ssh = true;
    setup_.server_id = "7b2e3d4c-5f60-4a81-9b2c-3d4e5f607182";
    // One request served at a time, 100 tokens a second: a second request waits.
    setup_.extra_args = "--stand-in-tokens-per-second 100 --max-num-seqs 1";
    setup_.folder_prefix = "/tmp/lvx-watch-";
  }

  Json figures(const std::string& name) {
    CommandResult answer = call("model_metrics", {{"name", name}});
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? *answer : Json::object();
  }
};

// A completion of `tokens` tokens from the model's API on this computer,
// with the model's key (given to curl on its standard input).
void complete(const std::string& port, const std::string& key, int tokens) {
  const std::string command = "curl -sf -o /dev/null --max-time 30 -K - -X POST -H 'Content-Type: application/json' "
                              "-d '{\"model\":\"m\",\"prompt\":\"one two three\",\"max_tokens\":" +
                              std::to_string(tokens) + "}' http://127.0.0.1:" + port + "/v1/completions";
  FILE* curl = ::popen(command.c_str(), "w");
  ASSERT_NE(curl, nullptr);
  std::fprintf(curl, "header = \"Authorization: Bearer %s\"\n", key.c_str());
  EXPECT_EQ(::pclose(curl), 0) << command;
}

TEST_F(ServingWatchDocker, FiguresMoveAsRequestsAreServed) {
  const std::string model = folder("watch-" + std::to_string(::getpid()));
  const Started started = start(model);
  ASSERT_FALSE(started.container.empty());
  const std::string& name = started.container;
  const std::string& port = started.port;

  // Ready first: before, the figures say why there are none.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  CommandResult answer = call("model_metrics", {{"name", name}});
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer = call("model_metrics", {{"name", name}});
  }
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["requestsRunning"], 0.0) << answer->dump();
  EXPECT_EQ((*answer)["requestsWaiting"], 0.0) << answer->dump();
  EXPECT_EQ((*answer)["kvCacheUsage"], 0.0) << answer->dump();
  EXPECT_TRUE((*answer)["generationTokensPerSecond"].is_null()) << "no rate on the first reading: " << answer->dump();
  EXPECT_TRUE((*answer)["ttftP50"].is_null()) << "no request yet: " << answer->dump();

  // Two requests of 3 s each: one runs, the other waits. The figures are read
  // until they show that, or until a request has ended (then they no longer
  // can), however long the requests take to arrive on a loaded machine.
  const std::optional<ModelKey> key = state_->model_keys.find(server_.id, model);
  ASSERT_TRUE(key.has_value()) << "a start gives the model a key";
  std::atomic<int> ended = 0;
  auto request = [&] {
    complete(port, key->key, 300);
    ++ended;
  };
  std::thread first(request), second(request);
  Json busy;
  const auto busy_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    busy = figures(name);
  } while (!(busy["requestsRunning"] == 1.0 && busy["requestsWaiting"] == 1.0) && ended == 0 &&
           std::chrono::steady_clock::now() < busy_deadline);
  EXPECT_EQ(busy["requestsRunning"], 1.0) << busy.dump();
  EXPECT_EQ(busy["requestsWaiting"], 1.0) << busy.dump();
  EXPECT_GT(busy["kvCacheUsage"].get<double>(), 0) << busy.dump();
  first.join();
  second.join();

  Json after = figures(name);
  EXPECT_EQ(after["requestsRunning"], 0.0) << after.dump();
  EXPECT_EQ(after["kvCacheUsage"], 0.0) << after.dump();
  EXPECT_GT(after["generationTokensPerSecond"].get<double>(), 0) << after.dump();
  EXPECT_GT(after["promptTokensPerSecond"].get<double>(), 0) << after.dump();
  ASSERT_TRUE(after["ttftP50"].is_number()) << after.dump();
  ASSERT_TRUE(after["ttftP95"].is_number()) << after.dump();
  // The waiting request's first token came after the other's 2 s.
  EXPECT_GE(after["ttftP95"].get<double>(), 1.0) << after.dump();
  EXPECT_LT(after["ttftP50"].get<double>(), after["ttftP95"].get<double>()) << after.dump();

  // Status, figures and GPUs in one call.
  CommandResult watched = call("watch_server", {{"status", {name}}, {"metrics", {name}}, {"gpu", true}});
  ASSERT_TRUE(watched.has_value()) << watched.error();
  EXPECT_EQ((*watched)["status"][name]["state"], "ready") << watched->dump();
  EXPECT_EQ((*watched)["metrics"][name]["requestsRunning"], 0.0) << watched->dump();
  EXPECT_TRUE((*watched)["gpu"].is_object()) << watched->dump();

  // The readings after it come from one long-lived session on the server:
  // each call waits for the next reading (or, while they say the same, for
  // one that differs, at most about ten seconds), and no process starts for
  // it.
  const uint64_t spawned = spawn_count();
  uint64_t last = (*watched)["reading"].get<uint64_t>();
  const auto first_next = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    CommandResult next = call("watch_server", {{"status", {name}}, {"metrics", {name}}, {"gpu", true}, {"after", last}});
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_GT((*next)["reading"].get<uint64_t>(), last);
    last = (*next)["reading"].get<uint64_t>();
    EXPECT_EQ((*next)["status"][name]["state"], "ready") << next->dump();
    EXPECT_TRUE((*next)["metrics"][name]["requestsRunning"].is_number()) << next->dump();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - first_next, std::chrono::seconds(3)) << "a reading every two seconds";
  EXPECT_EQ(spawn_count(), spawned) << "no process started for a reading";
  EXPECT_EQ(state_->watch_sessions.running(), 1u);

  // Its ssh ends (the connection dropped): the next reading says so, and the
  // call after it starts a new session.
  kill_all_script_children();
  CommandResult cut = call("watch_server", {{"status", {name}}, {"metrics", {name}}, {"gpu", true}, {"after", last}});
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_TRUE(contains((*cut)["metrics"][name].dump(), "ended")) << cut->dump();
  CommandResult again = call("watch_server", {{"status", {name}}, {"metrics", {name}}, {"gpu", true},
                                              {"after", (*cut)["reading"].get<uint64_t>()}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["status"][name]["state"], "ready") << again->dump();
  EXPECT_EQ(state_->watch_sessions.running(), 1u);

  // Nothing watched: the session ends.
  ASSERT_TRUE(call("watch_stop", Json::object()).has_value());
  EXPECT_EQ(state_->watch_sessions.running(), 0u);

  // A stopped model has no figures, and says why.
  ASSERT_TRUE(call("container_action", {{"name", name}, {"action", "stop"}}).has_value());
  CommandResult stopped = call("model_metrics", {{"name", name}});
  ASSERT_FALSE(stopped.has_value()) << stopped->dump();
  EXPECT_TRUE(contains(stopped.error(), "does not answer") || contains(stopped.error(), "no API port"))
      << stopped.error();
}

}  // namespace
}  // namespace lumivex
