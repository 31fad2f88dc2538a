// The start's steps with a scripted runner: the image pull runs as its own
// step whose progress the page can read while it runs, a failed pull or a
// failed start leaves nothing behind.
#include "commands/model_launch.h"

#include <gtest/gtest.h>

#include <functional>

#include "commands/command_table.h"
#include "commands/start_model.h"
#include "settings/settings_json.h"
#include "docker/inventory.h"
#include "support/fake_runner.h"

namespace lumivex {
namespace {

constexpr const char* kServerId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Answers scripts by what they hold; a pull's output arrives in pieces.
class ScriptedRunner : public Runner {
 public:
  std::function<ScriptOutput(const std::string& script)> answer;
  std::vector<std::string> pull_pieces;
  ScriptOutput pull_end{"", 0, RunEnd::Exited};
  std::function<void()> between_pieces;
  std::vector<std::string> scripts;

  // A joined script is answered part by part; `scripts` holds each part
  // that ran.
  ScriptOutput run(const Server& server, const std::string& script, uint64_t) override {
    if (auto address = testing::answer_lookup(server, script)) return *address;
    if (auto joined = testing::answer_batch(script, part_by_part())) return joined->run;
    scripts.push_back(script);
    return answer(script);
  }
  // A create with an API key arrives with the key on its input.
  ScriptOutput run_with_input(const Server&, const std::string& script, const std::string& input,
                              uint64_t) override {
    scripts.push_back(script);
    inputs.push_back(input);
    return answer(script);
  }
  std::vector<std::string> inputs;
  ScriptOutput run_streaming(const Server&, const std::string& script, uint64_t limit,
                             const OutputSink& sink, StreamKeep = StreamKeep::Latest) override {
    if (auto joined = testing::answer_batch(script, part_by_part())) {
      sink(joined->seen);
      return joined->run;
    }
    scripts.push_back(script);
    EXPECT_GE(limit, 3600u) << "a pull needs a limit of hours";
    std::string all;
    for (const std::string& piece : pull_pieces) {
      sink(piece);
      all += piece;
      if (between_pieces) between_pieces();
    }
    ScriptOutput end = pull_end;
    end.output = all + end.output;
    return end;
  }
  std::function<ScriptOutput(const std::string&)> part_by_part() {
    return [this](const std::string& part) {
      scripts.push_back(part);
      return answer(part);
    };
  }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const std::string& script : scripts) n += script.find(needle) != std::string::npos;
    return n;
  }
};

class ModelLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings;
    Server server;
    server.id = kServerId;
    server.name = "gpu";
    server.kind = "remote";
    server.hostname = "gpu.example";
    server.modelsDirectory = "/srv/models";
    settings.servers = {server};
    settings.vllm = default_vllm_settings();
    settings.vllm.image = "vllm/vllm-openai:v1";
    settings.vllm.extraArgs = "--max-model-len 4096";
    settings.mlx = default_mlx_settings();
    state_ = std::make_unique<AppState>("/nonexistent", PlatformInfo{"linux", "", false, false}, settings, runner_);
    table_ = std::make_unique<CommandTable>(*state_);
    register_all_commands(*table_);
    runner_.answer = [this](const std::string& script) { return answer(script); };
  }
  void TearDown() override { EXPECT_EQ(spawn_count(), spawned_before_) << "the launch logic started a process"; }

  ScriptOutput answer(const std::string& script) {
    if (script == INVENTORY_SCRIPT) return {"__STATUS__\n", 0, RunEnd::Exited};
    if (script.find("ss -ltn") != std::string::npos) return {"", 0, RunEnd::Exited};
    if (script.find("__LVX_FOLDER__") != std::string::npos) {
      std::string out = "__LVX_FOLDER__\n";
      // The fake's pulls all succeed unless a test says otherwise.
      if (image_present_ || (runner_.count("docker pull") > 0 && runner_.pull_end.exited_ok())) {
        out += "__LVX_IMAGE__\n";
      }
      return {out + "__LVX_CONFIG__\n{\"max_position_embeddings\": 32768}", 0, RunEnd::Exited};
    }
    if (script.find("docker create") != std::string::npos) return {"0123abcd\n", 0, RunEnd::Exited};
    if (script.ends_with("|| docker start 'qwen'")) return start_answer_;
    if (script.ends_with("|| docker rm -f 'qwen'")) return {"", 0, RunEnd::Exited};
    ADD_FAILURE() << "unexpected script: " << script;
    return {"", -1, RunEnd::FailedToStart};
  }

  CommandResult call(const std::string& command, Json args) {
    args["serverId"] = kServerId;
    return table_->call(command, args);
  }

  const uint64_t spawned_before_ = spawn_count();
  ScriptedRunner runner_;
  bool image_present_ = false;
  ScriptOutput start_answer_{"m\n", 0, RunEnd::Exited};
  std::unique_ptr<AppState> state_;
  std::unique_ptr<CommandTable> table_;
};

TEST_F(ModelLaunchTest, AMissingImageIsPulledFirstWithItsProgressVisible) {
  runner_.pull_pieces = {
      "v1: Pulling from vllm/vllm-openai\r\naaaaaaaaaaaa: Already exists\r\nbbbbbbbbbbbb: Pulling fs layer\r\n",
      "\x1b[1A\x1b[2K\rbbbbbbbbbbbb: Downloading [=====>    ]  1.5GB/3GB\r\x1b[1B",
      "\x1b[1A\x1b[2K\rbbbbbbbbbbbb: Pull complete\r\x1b[1B\r\nStatus: Downloaded newer image for vllm/vllm-openai:v1\r\n",
  };
  std::vector<Json> seen;
  runner_.between_pieces = [&] {
    CommandResult progress = call("pull_progress", Json::object());
    ASSERT_TRUE(progress.has_value()) << progress.error();
    seen.push_back(*progress);
  };
  const Json plan = call("plan_model", {{"model", "Qwen"}}).value();
  EXPECT_EQ(plan["warnings"], Json({"The image vllm/vllm-openai:v1 is not on this server yet; a start pulls it first."}));

  CommandResult started = call("start_model", {{"model", "Qwen"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_EQ(seen.size(), 3u);
  auto entry = [](std::string image, int done, int total, uint64_t bytes_done, uint64_t bytes_total,
                  std::string status) {
    return Json({{"image", image},
                 {"layersDone", done},
                 {"layersTotal", total},
                 {"bytesDone", bytes_done},
                 {"bytesTotal", bytes_total},
                 {"status", status}});
  };
  EXPECT_EQ(seen[0], Json::array({entry("vllm/vllm-openai:v1", 1, 2, 0, 0, "bbbbbbbbbbbb: Pulling fs layer")}));
  EXPECT_EQ(seen[1], Json::array({entry("vllm/vllm-openai:v1", 1, 2, 1500000000, 3000000000,
                                 "bbbbbbbbbbbb: Downloading [=====>    ]  1.5GB/3GB")}));
  EXPECT_EQ(seen[2][0]["layersDone"], 2);
  EXPECT_EQ(call("pull_progress", Json::object()).value(), Json::array()) << "the entry outlived its pull";

  // Pulled before anything was created, then planned again; what was shown
  // before the pull is what ran, as the name and port did not change.
  const std::vector<std::string>& s = runner_.scripts;
  const auto pull_at = std::find_if(s.begin(), s.end(), [](auto& x) { return x.find("docker pull") != x.npos; });
  const auto create_at = std::find(s.begin(), s.end(), plan["command"].get<std::string>());
  ASSERT_NE(create_at, s.end());
  EXPECT_LT(pull_at, create_at);
  EXPECT_EQ(runner_.count("docker create"), 1u);
}

TEST_F(ModelLaunchTest, AFailedPullCreatesNothing) {
  runner_.pull_pieces = {"v1: Pulling from vllm/vllm-openai\r\n"};
  runner_.pull_end = {"Error response from daemon: manifest for vllm/vllm-openai:v1 not found\r\n", 1,
                      RunEnd::Exited};
  EXPECT_EQ(start_model(*state_, kServerId, "Qwen").error(),
            "Failed to pull image vllm/vllm-openai:v1: v1: Pulling from vllm/vllm-openai\n"
            "Error response from daemon: manifest for vllm/vllm-openai:v1 not found");
  EXPECT_EQ(runner_.count("docker create"), 0u);
  runner_.scripts.clear();
  runner_.pull_pieces = {};
  runner_.pull_end = {"SSH command timed out", -1, RunEnd::TimedOut};
  EXPECT_EQ(start_model(*state_, kServerId, "Qwen").error(),
            "Failed to pull image vllm/vllm-openai:v1: SSH command timed out");
  EXPECT_EQ(runner_.count("docker create"), 0u);
}

TEST_F(ModelLaunchTest, ANewContainerThatCannotStartIsRemoved) {
  image_present_ = true;
  struct Case {
    std::string docker_text, hint;
    size_t attempts;  // a lost port is planned again, twice at most
  };
  const std::vector<Case> cases = {
      {"Error response from daemon: driver failed programming external connectivity: Bind for 0.0.0.0:8000 failed: "
       "port is already allocated",
       // Each new plan skips the ports lost before it: the third tried 8002.
       " Port 8002 was taken after it was chosen; the new container was removed, so starting again picks another "
       "port.",
       3},
      // Docker's refusal is explained with what to install.
      {"Error response from daemon: could not select device driver \"\" with capabilities: [[gpu]]",
       " The new container was removed, so nothing is left behind. Docker cannot hand GPUs to containers: the NVIDIA "
       "Container Toolkit is missing or not set up on the server. Install nvidia-container-toolkit, run nvidia-ctk "
       "runtime configure --runtime=docker and restart Docker.",
       1},
  };
  for (const Case& c : cases) {
    start_answer_ = {c.docker_text + "\n", 1, RunEnd::Exited};
    runner_.scripts.clear();
    EXPECT_EQ(start_model(*state_, kServerId, "Qwen").error(),
              "Failed to start model container: " + c.docker_text + "." + c.hint);
    ASSERT_FALSE(runner_.scripts.empty());
    EXPECT_EQ(runner_.scripts.back(), docker_remove_script("qwen"));
    EXPECT_EQ(runner_.count("docker create"), c.attempts);
    EXPECT_EQ(runner_.count(docker_remove_script("qwen")), c.attempts);
  }
}

}  // namespace
}  // namespace lumivex
