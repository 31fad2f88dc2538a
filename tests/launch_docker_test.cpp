// Launching models end to end against the test run's real Docker engine,
// reached through the real SSH server: argument texts reach vLLM as words,
// shell in them is refused before anything runs, per-model settings win only
// for their folder, the plan shown is the command that runs, and every check
// before a start refuses with nothing left behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "commands/command_table.h"
#include "commands/start_model.h"
#include "settings/settings_json.h"
#include "exec/script_batch.h"
#include "support/docker_host.h"
#include "support/docker_models_test.h"
#include "support/shell.h"
#include "support/ssh_host.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using testing_support::docker;
using testing_support::DockerHost;
using testing_support::free_local_port;
using testing_support::shell_runner;

// The real runner, with a look at every script before it runs (at each part
// of a joined script, before the joined run starts).
class WatchingRunner : public Runner {
 public:
  std::function<void(const std::string& script)> before;

  ScriptOutput run(const Server& server, const std::string& script, uint64_t limit_seconds) override {
    note(script);
    return shell_runner().run(server, script, limit_seconds);
  }
  ScriptOutput run_with_input(const Server& server, const std::string& script, const std::string& input,
                              uint64_t limit_seconds) override {
    note(script);
    return shell_runner().run_with_input(server, script, input, limit_seconds);
  }
  ScriptOutput run_streaming(const Server& server, const std::string& script, uint64_t limit_seconds,
                             const OutputSink& sink, StreamKeep keep = StreamKeep::Latest) override {
    note(script);
    return shell_runner().run_streaming(server, script, limit_seconds, sink, keep);
  }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  void note(const std::string& script) {
    std::vector<std::string> parts = {script};
    if (std::optional<ScriptBatch> batch = ScriptBatch::from_script(script)) {
      parts.clear();
      for (size_t i = 0; i < batch->size(); ++i) parts.push_back(batch->part(i));
    }
    for (const std::string& part : parts) {
      {
        std::lock_guard lock(mutex_);
        scripts_.push_back(part);
      }
      if (before) before(part);
    }
  }
  std::mutex mutex_;
  std::vector<std::string> scripts_;
};

std::string unique_suffix() {
  static int counter = 0;
  return std::to_string(::getpid()) + "l" + std::to_string(counter++);
}

class LaunchDockerTest : public testing_support::DockerModelsTest {
 protected:
  LaunchDockerTest() {
    setup_.through_ssh = true;
    setup_.folder_prefix = "/tmp/lvx-launch-";
    setup_.runner = &runner_;
  }

  // Makes a model folder, owns the container a start would name after it,
  // and returns the folder name.
  std::string folder(const std::string& prefix, const std::string& config = "") {
    const std::string name = prefix + "-" + unique_suffix();
    fs::create_directories(models_ + "/" + name);
    if (!config.empty()) std::ofstream(models_ + "/" + name + "/config.json") << config;
    std::string container;
    for (char c : name) container += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    docker(docker_, {"rm", "-f", container});
    containers_.push_back(container);
    return name;
  }
  void set_settings(const std::function<void(Settings&)>& change) {
    Settings settings = state_->settings();
    change(settings);
    state_->replace_settings(settings);
  }

  Json plan(const std::string& model) {
    CommandResult result = call("plan_model", {{"model", model}});
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? *result : Json();
  }
  int start(const std::string& model) {
    const std::string port = DockerModelsTest::start(model).port;
    return port.empty() ? 0 : std::stoi(port);
  }
  // The container's command after the image, as Docker keeps it.
  Json container_cmd(const std::string& container) {
    testing_support::DockerRun inspect = docker(docker_, {"inspect", "--format", "{{json .Config.Cmd}}", container});
    EXPECT_EQ(inspect.code, 0) << inspect.output;
    return Json::parse(inspect.output, nullptr, false);
  }
  // Every container this test process may have made (tests in other
  // processes share the engine), so a test can see that none was added.
  std::string all_containers() {
    const std::string mine = std::to_string(::getpid()) + "l";
    return docker(docker_, {"ps", "-a", "--filter", "name=" + mine, "--format", "{{.Names}}"}).output;
  }

  WatchingRunner runner_;
};

TEST_F(LaunchDockerTest, ArgumentsOnSeveralLinesReachVllmAsWordsAndThePlanIsWhatRuns) {
  const std::string model = folder("Words");
  set_settings([](Settings& s) {
    s.vllm.extraArgs =
        "--max-model-len 8192\n"
        "# a comment line\n"
        "--chat-template 'Hello {{ name }},  two blanks'\n"
        "\t--x \"it's \\\"quoted\\\"\" --y a\\ b $HOME";
  });
  const Json shown = plan(model);
  const std::string container = shown["container"];
  EXPECT_EQ(shown["warnings"], Json::array());
  const int port = start(model);
  EXPECT_EQ(port, shown["port"]);

  // The script that created the container is the command the plan showed.
  const std::vector<std::string> scripts = runner_.scripts();
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), shown["command"].get<std::string>()), scripts.end())
      << shown["command"];
  EXPECT_EQ(container_cmd(container),
            Json({"--model", "/model", "--max-model-len", "8192", "--chat-template", "Hello {{ name }},  two blanks",
                  "--x", "it's \"quoted\"", "--y", "a b", "$HOME", "--served-model-name", model}));
  ASSERT_TRUE(testing_support::wait_for_models(port, 30));
  testing_support::DockerRun logs = docker(docker_, {"logs", container});
  EXPECT_NE(logs.output.find("serving " + model + " on port 8000"), std::string::npos) << logs.output;
}

TEST_F(LaunchDockerTest, ShellInArgumentsIsRefusedAtSaveAndAtStartAndNothingRuns) {
  const std::string model = folder("Refused");
  const std::string pwned = root_ + "/pwned";
  const Settings before = state_->settings();
  struct Case {
    std::string args, error_start;
  };
  const std::vector<Case> cases = {
      {"--max-model-len 8192; touch " + pwned, "The character ;"},
      {"--max-model-len $(touch " + pwned + ")", "$( outside quotes"},
      {"--chat-template 'open", "a single quote (') is never closed."},
      {"--a `touch " + pwned + "`", "The backquote `"},
  };
  for (const Case& c : cases) {
    // The global text at save.
    Settings settings = before;
    settings.vllm.extraArgs = c.args;
    std::string error = error_text("save_settings", {{"settings", settings_to_json(settings)}});
    EXPECT_EQ(error.rfind("Extra vLLM arguments: " + c.error_start, 0), 0u) << error;
    // A folder's own text at save.
    settings = before;
    settings.modelSettings = {{server_.id, model, c.args, std::nullopt}};
    error = error_text("save_settings", {{"settings", settings_to_json(settings)}});
    EXPECT_EQ(error.rfind("Arguments for " + model + ": " + c.error_start, 0), 0u) << error;
    EXPECT_EQ(state_->settings(), before);
    EXPECT_FALSE(fs::exists(root_ + "/config/servers.json")) << "a refused save wrote the file";

    // A file written by hand reaches a start: refused before anything runs.
    state_->replace_settings(settings);
    const std::string containers_before = all_containers();
    error = error_text("start_model", {{"model", model}});
    EXPECT_EQ(error.rfind("Arguments for " + model + ": " + c.error_start, 0), 0u) << error;
    EXPECT_EQ(error_text("plan_model", {{"model", model}}), error);
    EXPECT_EQ(all_containers(), containers_before);
    state_->replace_settings(before);
  }
  for (const std::string& script : runner_.scripts()) {
    EXPECT_EQ(script.find("docker create"), std::string::npos) << script;
  }
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(LaunchDockerTest, PerModelSettingsWinOnlyForTheirFolder) {
  const std::string own = folder("Own"), plain = folder("Plain");
  set_settings([&](Settings& s) {
    s.vllm.extraArgs = "--max-model-len 8192 --global";
    s.modelSettings = {{server_.id, own, "--max-model-len 4096\n--only-mine 'one word'", std::nullopt},
                       {"11111111-2222-4333-8444-555555555555", plain, "--other-server", "0"}};
  });
  start(own);
  start(plain);
  EXPECT_EQ(container_cmd(containers_[0]), Json({"--model", "/model", "--max-model-len", "4096", "--only-mine",
                                                 "one word", "--served-model-name", own}));
  EXPECT_EQ(container_cmd(containers_[1]),
            Json({"--model", "/model", "--max-model-len", "8192", "--global", "--served-model-name", plain}));

  // GPUs cannot run here (no NVIDIA runtime): the plan shows the choice.
  struct Case {
    std::optional<std::string> own_gpus;
    std::string global_gpus;
    std::string own_part, plain_part;
  };
  const std::vector<Case> cases = {
      {"0,1", "all", " --gpus '\"device=0,1\"' --ipc=host -p ", " --gpus 'all' -p "},
      {"2", "", " --gpus '\"device=2\"' -p ", "' -p "},
      {std::nullopt, "1,3", " --gpus '\"device=1,3\"' --ipc=host -p ", " --gpus '\"device=1,3\"' --ipc=host -p "},
      {"all", "0", " --gpus 'all' -p ", " --gpus '\"device=0\"' -p "},
  };
  for (const Case& c : cases) {
    set_settings([&](Settings& s) {
      s.vllm.gpus = c.global_gpus;
      s.modelSettings[0].gpus = c.own_gpus;
    });
    // Names and ports of the running containers are taken, so the plan names the next ones.
    const std::string own_command = plan(own)["command"], plain_command = plan(plain)["command"];
    EXPECT_NE(own_command.find(c.own_part), std::string::npos) << own_command;
    EXPECT_NE(plain_command.find(c.plain_part), std::string::npos) << plain_command;
    const bool tp = c.own_part.find("--ipc=host") != std::string::npos;
    EXPECT_EQ(own_command.find("'--tensor-parallel-size' '2'") != std::string::npos, tp) << own_command;
  }
}

TEST_F(LaunchDockerTest, ChecksBeforeStartRefuseWithNothingLeftBehind) {
  const std::string short_context = folder("Short", R"({"architectures": ["X"], "max_position_embeddings": 4096})");
  const std::string nested = folder("Nested", R"({"text_config": {"max_position_embeddings": 2048}})");
  const std::string fine = folder("Fine", R"({"max_position_embeddings": 8192})");
  const std::string containers_before = all_containers();

  EXPECT_EQ(error_text("start_model", {{"model", "absent-" + unique_suffix()}}).rfind("Model folder not found: absent-", 0),
            0u);
  EXPECT_EQ(error_text("start_model", {{"model", short_context}}),
            "--max-model-len 8192 is more than this model's context (4096). Set 4096 or less in its launch settings.");
  EXPECT_EQ(error_text("start_model", {{"model", nested}}),
            "--max-model-len 8192 is more than this model's context (2048). Set 2048 or less in its launch settings.");
  EXPECT_EQ(plan(short_context)["warnings"][0],
            "--max-model-len 8192 is more than this model's context (4096). Set 4096 or less in its launch settings.");

  // An image no registry here can serve: the pull is refused quickly, and
  // no container is created.
  const std::string image = "127.0.0.1:" + std::to_string(free_local_port()) + "/lvx/missing:1";
  set_settings([&](Settings& s) { s.vllm.image = image; });
  EXPECT_EQ(plan(fine)["warnings"], Json({"The image " + image + " is not on this server yet; a start pulls it first."}));
  const auto began = std::chrono::steady_clock::now();
  const std::string pull_error = error_text("start_model", {{"model", fine}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(pull_error.rfind("Failed to pull image " + image + ": ", 0), 0u) << pull_error;
  EXPECT_GT(pull_error.size(), ("Failed to pull image " + image + ": ").size());
  EXPECT_EQ(pull_error.find('\x1b'), std::string::npos) << pull_error;

  EXPECT_EQ(all_containers(), containers_before);
  for (const std::string& script : runner_.scripts()) {
    EXPECT_EQ(script.find("docker create"), std::string::npos) << script;
  }
  EXPECT_EQ(call("pull_progress", Json::object()).value(), Json::array());
}

TEST_F(LaunchDockerTest, APortTakenBeforeTheContainerBindsItIsPlannedAgain) {
  const std::string model = folder("Taken");
  // After the plan chose the port and before the container starts (create
  // and start run together), something else takes the port.
  std::optional<int> fd;
  std::optional<int> taken;
  runner_.before = [&](const std::string& script) {
    const size_t at = script.find(" -p ");
    if (script.find("docker create") == std::string::npos || at == std::string::npos || fd) return;
    taken = std::stoi(script.substr(at + 4));
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(*taken));
    int one = 1;
    ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(*fd, 1), 0);
  };
  // One start_model call: the product itself plans again.
  const CommandResult result = call("start_model", {{"model", model}});
  if (fd) ::close(*fd);
  ASSERT_TRUE(taken.has_value()) << "no docker create ran";
  ASSERT_TRUE(result.has_value()) << result.error();
  // The container that could not bind was removed, and the start was planned
  // again on a port that is free.
  const std::string text = result->get<std::string>();
  const size_t on = text.find(" on port ");
  ASSERT_TRUE(text.starts_with("Starting container ") && on != std::string::npos) << text;
  const std::string container = text.substr(19, on - 19);
  remove_at_end(container);
  EXPECT_NE(std::stoi(text.substr(on + 9)), *taken) << text;
  // Each container that could not bind was removed before the next plan. On
  // a busy machine another port of the range may be taken too (any
  // connection's own end can hold one), so there may be more than one.
  size_t creates = 0, removes = 0;
  for (const std::string& script : runner_.scripts()) {
    creates += script.find("docker create") != std::string::npos;
    removes += script == docker_remove_script(container);
  }
  EXPECT_GE(removes, 1u);
  EXPECT_EQ(creates, removes + 1);
  EXPECT_EQ(docker(docker_, {"inspect", "-f", "{{.State.Running}}", container}).output, "true\n");
}

}  // namespace
}  // namespace lumivex
