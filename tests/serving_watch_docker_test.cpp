// A served model's live figures against the test run's real Docker engine
// through the real SSH test host: the stand-in vLLM image publishes vLLM's
// /metrics page, and its figures move as requests are served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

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

// The curl processes of this machine (the SSH test host runs here) that read
// the /metrics page on `port` again and again: "PID ARGS" each.
std::vector<std::string> page_readers(const std::string& port) {
  const std::string address = "127.0.0.1:" + port + "/metrics?";
  std::vector<std::string> found;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string program;
    std::getline(comm, program);
    if (program != "curl") continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (contains(command, address) && contains(command, "--rate")) found.push_back(pid + " " + command);
  }
  std::sort(found.begin(), found.end());
  return found;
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

  // The figures alone, their port known: one curl on the server reads the
  // page at each period for the whole session, and the readings move as
  // requests are served.
  CommandResult alone = call("watch_server", {{"metrics", {name}}});
  ASSERT_TRUE(alone.has_value()) << alone.error();
  EXPECT_EQ((*alone)["metrics"][name]["requestsRunning"], 0.0) << alone->dump();
  const std::vector<std::string> readers = page_readers(port);
  EXPECT_EQ(readers.size(), 1u) << "one curl reads the page";
  const uint64_t spawned_alone = spawn_count();
  std::atomic<bool> served_done = false;
  std::thread served([&] {
    complete(port, key->key, 300);
    served_done = true;
  });
  // Read until a reading showed tokens being generated and the request has
  // ended, however long it takes to arrive on a loaded machine.
  bool generated = false;
  Json seen;
  uint64_t at = (*alone)["reading"].get<uint64_t>();
  const auto served_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!(generated && served_done && seen["requestsRunning"] == 0.0) &&
         std::chrono::steady_clock::now() < served_deadline) {
    CommandResult next = call("watch_server", {{"metrics", {name}}, {"after", at}});
    EXPECT_TRUE(next.has_value()) << next.error();
    if (!next) break;
    at = (*next)["reading"].get<uint64_t>();
    seen = (*next)["metrics"][name];
    const Json& rate = seen["generationTokensPerSecond"];
    generated = generated || (rate.is_number() && rate.get<double>() > 0);
  }
  served.join();
  EXPECT_TRUE(generated) << "the readings showed the tokens: " << seen.dump();
  EXPECT_EQ(seen["requestsRunning"], 0.0) << seen.dump();
  EXPECT_EQ(page_readers(port), readers) << "the same curl read every page";
  EXPECT_EQ(spawn_count(), spawned_alone) << "no process started for a reading";

  // Nothing watched: the session ends, and its curl with it.
  ASSERT_TRUE(call("watch_stop", Json::object()).has_value());
  EXPECT_EQ(state_->watch_sessions.running(), 0u);
  const auto reader_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!page_readers(port).empty() && std::chrono::steady_clock::now() < reader_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(page_readers(port).empty()) << "the curl ends with its session";

  // A stopped model has no figures, and says why.
  ASSERT_TRUE(call("container_action", {{"name", name}, {"action", "stop"}}).has_value());
  CommandResult stopped = call("model_metrics", {{"name", name}});
  ASSERT_FALSE(stopped.has_value()) << stopped->dump();
  EXPECT_TRUE(contains(stopped.error(), "does not answer") || contains(stopped.error(), "no API port"))
      << stopped.error();
}

}  // namespace
}  // namespace lumivex
