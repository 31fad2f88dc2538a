// Model container states against the test run's real Docker engine, with the
// stand-in vLLM image: a start goes from loading to ready and the model check
// follows; each known failure gives "failed" with its hint, read through the
// engine's API and through the CLI alike; containers the
// user stopped, or that never started, are "stopped".
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "commands/command_table.h"
#include "commands/diagnostics.h"
#include "settings/settings_store.h"
#include "support/docker_host.h"
#include "support/docker_models_test.h"
#include "support/scoped_env.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using testing_support::ContainerSpec;
using testing_support::docker;
using testing_support::DockerHost;
using testing_support::TestContainer;

constexpr const char* kServerId = "3f0c5b8e-7a51-4d3e-9c1a-5e2b7d9f4a60";

class ModelStatusDocker : public testing_support::DockerModelsTest {
 protected:
  ModelStatusDocker() {
    setup_.server_id = kServerId;
    // Loads until the test lets it finish by creating /tmp/go in the container.
    setup_.extra_args = "--stand-in-delay 600";
    setup_.folder_prefix = "/tmp/lvx-status-";
  }

  // The state of `name`; a run that timed out on a busy machine is asked again.
  Json status(const std::string& name) {
    CommandResult answer = call("model_status", {{"name", name}});
    for (int retry = 0; retry < 3 && !answer && contains(answer.error(), "timed out"); ++retry) {
      answer = call("model_status", {{"name", name}});
    }
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error();
    return answer ? *answer : Json::object();
  }
  // Asks until the state is no longer `state`, at most a minute.
  Json status_after(const std::string& name, const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json answer = status(name);
    while (answer.value("state", "") == state && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      answer = status(name);
    }
    return answer;
  }
  // The part of check_model's message ("; "-separated) that names `model`.
  static std::string check_part(const CheckResult& check, const std::string& model) {
    for (const std::string& part : split_on(check.message, ';')) {
      if (contains(part, model)) return trim_whitespace(part);
    }
    return "";
  }

};

std::string suffix(const std::string& what) { return what + "-" + std::to_string(::getpid()); }

TEST_F(ModelStatusDocker, AStartGoesFromLoadingToReadyAndTheModelCheckFollows) {
  const std::string model = "st-" + suffix("load");
  fs::create_directories(models_ + "/" + model);
  const Started started = start(model);
  ASSERT_FALSE(started.container.empty());
  const std::string& name = started.container;
  const std::string& port = started.port;

  Json loading = status_after(name, "");
  EXPECT_EQ(loading["state"], "loading") << loading.dump();
  EXPECT_TRUE(contains(loading["detail"].get<std::string>(), "Loading for ")) << loading.dump();
  EXPECT_EQ(loading["endpoint"], Json(nullptr));
  EXPECT_TRUE(loading["seconds"].is_number()) << loading.dump();
  Result<CheckResult> check = check_model(*state_, kServerId);
  ASSERT_TRUE(check.has_value()) << check.error();
  const std::string part = check_part(*check, model);
  EXPECT_TRUE(part.starts_with("Loading ") || part.starts_with("loading: ")) << check->message;
  if (check->state != "ready") {
    EXPECT_FALSE(check->ok);
    EXPECT_EQ(check->state, "loading") << check->message;
  }

  ASSERT_EQ(docker(docker_, {"exec", name, "sh", "-c", ": >/tmp/go"}).code, 0);
  Json ready = status_after(name, "loading");
  EXPECT_EQ(ready["state"], "ready") << ready.dump();
  EXPECT_EQ(ready["endpoint"], "http://127.0.0.1:" + port + "/v1") << ready.dump();
  EXPECT_EQ(ready["hint"], Json(nullptr));
  check = check_model(*state_, kServerId);
  ASSERT_TRUE(check.has_value()) << check.error();
  EXPECT_TRUE(check->ok) << check->message;
  EXPECT_EQ(check->state, "ready");
  // The ready models come first, before any "; loading: " or "; failed: "
  // part (other tests' folder names may hold ';' themselves).
  std::string ready_part = check->message;
  for (const char* tail : {"; loading: ", "; failed: "}) ready_part = ready_part.substr(0, ready_part.find(tail));
  EXPECT_TRUE(contains(ready_part, model)) << "the model is not among the ready ones: " << check->message;

  // Stopped by the user.
  CommandResult stopped = call("container_action", {{"name", name}, {"action", "stop"}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  Json after = status(name);
  EXPECT_EQ(after["state"], "stopped") << after.dump();
  EXPECT_EQ(after["hint"], Json(nullptr));
}

TEST_F(ModelStatusDocker, EachKnownFailureGivesItsHint) {
  struct Case {
    std::string kind;
    std::string cause;
    std::string hint;
    std::string fix;  // the change offered, "" for none
    std::vector<std::string> args = {};
  };
  const std::vector<Case> cases = {
      {"context", "User-specified max_model_len (131072)", "at most 32768 tokens", "--max-model-len 32768"},
      {"kv-cache", "estimated maximum model length is 9824", "--max-model-len to 9824 or less",
       "--max-model-len 9824"},
      {"cache-blocks", "No available memory for the cache blocks", "raise --gpu-memory-utilization", ""},
      {"memory-taken", "Free memory on device", "Another process", "--gpu-memory-utilization 0.10"},
      {"oom", "CUDA out of memory", "ran out of memory", ""},
      {"shm", "Error while creating shared memory segment", "--ipc=host", "--ipc=host"},
      {"graphs", "CUDA out of memory", "capturing CUDA graphs", "--enforce-eager"},
      {"bfloat16", "Bfloat16 is only supported", "compute capability 7.5", "--dtype half"},
      {"heads", "attention heads (40)", "(1, 2, 4, 5, 8)", "--tensor-parallel-size 2",
       {"--tensor-parallel-size", "3"}},
      {"remote-code", "requires you to execute the configuration file", "--trust-remote-code",
       "--trust-remote-code"},
      {"no-gpu", "Failed to infer device type", "sees no GPU", ""},
      {"fork", "Cannot re-initialize CUDA in forked subprocess", "VLLM_WORKER_MULTIPROC_METHOD=spawn", ""},
  };
  std::vector<std::unique_ptr<TestContainer>> containers;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--stand-in-fail", c.kind, "--served-model-name", "m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    containers.push_back(std::make_unique<TestContainer>(docker_, ContainerSpec{"fail-" + c.kind, true, {}, {}, args}));
    ASSERT_EQ(containers.back()->error(), "") << c.kind;
  }
  std::vector<Json> answers;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    Json failed = status_after(containers[i]->name(), "loading");
    answers.push_back(failed);
    EXPECT_EQ(failed["state"], "failed") << failed.dump();
    EXPECT_EQ(failed["exitCode"], 1) << failed.dump();
    const std::string detail = failed["detail"].get<std::string>();
    EXPECT_TRUE(detail.starts_with("Exited with status 1: ")) << detail;
    EXPECT_TRUE(contains(detail, cases[i].cause)) << detail;
    EXPECT_FALSE(contains(detail, "Engine core initialization failed")) << detail;
    ASSERT_TRUE(failed["hint"].is_string()) << failed.dump();
    EXPECT_TRUE(contains(failed["hint"].get<std::string>(), cases[i].hint)) << failed.dump();
    EXPECT_EQ(failed["fix"].is_object() ? failed["fix"]["change"].get<std::string>() : "", cases[i].fix)
        << failed.dump();
  }
  // Where the engine's API is not to be called (a context chosen), the CLI
  // reads the same: its template's keys and its log as text give the same
  // answers as the API's inspect answer and log frames.
  testing_support::ScopedEnv context("DOCKER_CONTEXT", "default");
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(status(containers[i]->name()), answers[i]) << cases[i].kind;
  }
}

TEST_F(ModelStatusDocker, ApplyAndStartAgainWritesTheFoldersArgumentsAndTheStartServes) {
  const std::string model = folder("qwen-short");
  // The folder's own arguments: a context the stand-in's KV cache cannot hold.
  Settings settings = state_->settings();
  settings.modelSettings.push_back({server_.id, model, "--stand-in-fail kv-cache\n--max-model-len 32768", "0"});
  ASSERT_TRUE(save_settings(*state_, settings).has_value());
  auto container_of = [&]() {
    CommandResult record = call("discover_models");
    EXPECT_TRUE(record.has_value()) << record.error();
    const Json entry = record ? folder_entry(*record, model) : Json();
    return entry.is_object() && entry["container"].is_string() ? entry["container"].get<std::string>() : "";
  };

  // Nothing failed yet: nothing to apply.
  EXPECT_EQ(error_text("apply_model_fix", {{"model", model}}), "No container serves " + model + ".");
  // GPU "0" cannot be handed out by this engine: the first start fails in
  // Docker, a failure no argument fixes.
  const std::string refused = error_text("start_model", {{"model", model}});
  EXPECT_TRUE(contains(refused, "could not select device driver")) << refused;
  EXPECT_TRUE(contains(refused, "NVIDIA Container Toolkit")) << refused;
  settings = state_->settings();
  settings.modelSettings.back().gpus = std::nullopt;
  ASSERT_TRUE(save_settings(*state_, settings).has_value());

  ok_text("start_model", {{"model", model}});
  const std::string first = container_of();
  ASSERT_FALSE(first.empty());
  remove_at_end(first);
  Json failed = status_after(first, "loading");
  ASSERT_EQ(failed["state"], "failed") << failed.dump();
  ASSERT_TRUE(failed["fix"].is_object()) << failed.dump();
  EXPECT_EQ(failed["fix"]["change"], "--max-model-len 9824");
  const std::string first_id = docker(docker_, {"inspect", "--format", "{{.Id}}", first}).output;

  const std::string message = ok_text("apply_model_fix", {{"model", model}});
  EXPECT_TRUE(message.starts_with("Set --max-model-len 9824 for qwen-short. Starting container ")) << message;
  // Only the one option changed; the folder's other argument and GPU choice stay.
  const ModelLaunchSettings entry = state_->settings().modelSettings.back();
  EXPECT_EQ(entry.extraArgs, "--stand-in-fail kv-cache --max-model-len 9824");
  EXPECT_EQ(entry.gpus, std::nullopt);

  // The failed container was removed and a new one made (it may take the same name).
  const std::string second = container_of();
  ASSERT_FALSE(second.empty());
  remove_at_end(second);
  EXPECT_NE(docker(docker_, {"inspect", "--format", "{{.Id}}", second}).output, first_id);
  Json ready = status_after(second, "loading");
  EXPECT_EQ(ready["state"], "ready") << ready.dump();
  EXPECT_EQ(ready["fix"], Json(nullptr));
  // A start that did not fail has nothing to apply.
  EXPECT_EQ(error_text("apply_model_fix", {{"model", model}}), model + " did not fail.");
}

TEST_F(ModelStatusDocker, APortTakenByAnotherContainer) {
  const int port = testing_support::free_local_port();
  TestContainer holder(docker_, {"port-holder", true, {port}, {}, {"--served-model-name", "h"}});
  ASSERT_EQ(holder.error(), "");
  TestContainer late(docker_, {"port-late", true, {port}, {}, {"--served-model-name", "l"}});
  ASSERT_TRUE(contains(late.error(), "port is already allocated")) << late.error();
  Json failed = status(late.name());
  EXPECT_EQ(failed["state"], "failed") << failed.dump();
  EXPECT_TRUE(contains(failed["detail"].get<std::string>(), "port is already allocated")) << failed.dump();
  EXPECT_TRUE(contains(failed["hint"].get<std::string>(), "host port is taken")) << failed.dump();
  // The holder answers at once (no delay): ready, on its port.
  Json ready = status_after(holder.name(), "loading");
  EXPECT_EQ(ready["state"], "ready") << ready.dump();
  EXPECT_EQ(ready["endpoint"], "http://127.0.0.1:" + std::to_string(port) + "/v1");
}

TEST_F(ModelStatusDocker, NeverStartedAndUnknownContainers) {
  TestContainer created(docker_, {"never", false, {}, {}, {}});
  ASSERT_EQ(created.error(), "");
  Json never = status(created.name());
  EXPECT_EQ(never["state"], "stopped") << never.dump();
  EXPECT_EQ(never["detail"], "Created, never started.");

  const std::string missing = testing_support::unique_container_name("missing");
  EXPECT_EQ(call("model_status", {{"name", missing}}).error(), "No container named " + missing + ".");
  EXPECT_EQ(call("model_status", {{"name", "-bad name"}}).error(), "No container selected.");
}

// The numbers of the "tick N" lines of `text`, in order.
std::vector<int> ticks(const std::string& text) {
  std::vector<int> numbers;
  for (const std::string& line : text_lines(text)) {
    if (line.starts_with("tick ")) numbers.push_back(std::stoi(line.substr(5)));
  }
  return numbers;
}

TEST_F(ModelStatusDocker, FollowingALogGivesEachNewLineOnce) {
  TestContainer ticking(docker_, {"ticks", true, {}, {}, {"--served-model-name", "t", "--stand-in-ticks"}});
  ASSERT_EQ(ticking.error(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  CommandResult first = call("follow_logs", {{"name", ticking.name()}, {"since", ""}, {"tail", 200u}});
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string first_text = (*first)["text"].get<std::string>();
  EXPECT_TRUE(contains(first_text, "(APIServer pid=1) INFO 12-17 02:31:07 [api_server.py:1805] vLLM API server"))
      << first_text;
  EXPECT_FALSE(contains(first_text, "Z (APIServer")) << "time stamps are removed: " << first_text;
  std::vector<int> seen = ticks(first_text);
  std::string cursor = (*first)["cursor"].get<std::string>();
  ASSERT_FALSE(cursor.empty());

  // Each later read gives only what was written since, in order, nothing twice.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    CommandResult next = call("follow_logs", {{"name", ticking.name()}, {"since", cursor}});
    ASSERT_TRUE(next.has_value()) << next.error();
    const std::string text = (*next)["text"].get<std::string>();
    EXPECT_FALSE(contains(text, "vLLM API server")) << text;
    for (int n : ticks(text)) seen.push_back(n);
    cursor = (*next)["cursor"].get<std::string>();
  }
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], int(i) + 1) << "tick lines: lost or repeated";

  EXPECT_EQ(call("follow_logs", {{"name", ticking.name()}, {"since", "1; touch /tmp/x"}}).error(),
            "Invalid log cursor.");
}

}  // namespace
}  // namespace lumivex
