// The common ground of the tests that run model commands against the test
// run's real Docker engine: a models folder of real directories under /tmp,
// one server that reaches the engine (this computer, or the test SSH host),
// the state and command table over it, and the containers a test owns,
// removed when it ends.
//
// A test fixture derives from DockerModelsTest and says in its constructor how
// its server and vLLM settings differ from the defaults (`setup_`).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/command_table.h"
#include "exec/runner.h"
#include "settings/settings_json.h"
#include "support/docker_host.h"
#include "support/ssh_host.h"

namespace lumivex::testing_support {

class DockerModelsTest : public ::testing::Test {
 protected:
  struct Setup {
    bool through_ssh = false;                      // the test SSH host, else this computer
    std::string server_id = "3b1f8a52-6c0d-4e8f-9a47-5d2c7e1b9f30";
    std::string extra_args = "--max-model-len 8192";
    int ports = 20;                                 // the width of the port range
    std::string folder_prefix = "/tmp/lvx-models-";  // of the temporary root
    Runner* runner = nullptr;                       // the state's runner; the real one when null
  };
  Setup setup_;

  void SetUp() override {
    std::optional<DockerHost> host = DockerHost::from_state();
    ASSERT_TRUE(host.has_value()) << "the Docker test host did not start";
    docker_ = *host;
    if (setup_.through_ssh) {
      try {
        server_ = ssh_test_server();
      } catch (const std::exception& e) {
        FAIL() << "the SSH test host did not start: " << e.what();
      }
    } else {
      server_ = Server{"", "This Computer", "local", "localhost", 22, "", "", ""};
    }
    std::string pattern = setup_.folder_prefix + "XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    models_ = root_ + "/models";
    std::filesystem::create_directories(models_);
    // The SSH host's user may differ from this test's: it needs to reach the folders.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);

    server_.id = setup_.server_id;
    server_.modelsDirectory = models_;
    Settings settings;
    settings.servers.push_back(server_);
    settings.selectedServerId = server_.id;
    settings.vllm.image = docker_.image;
    settings.vllm.gpus = "";
    settings.vllm.extraArgs = setup_.extra_args;
    const uint16_t start = static_cast<uint16_t>(free_port_range(setup_.ports));
    settings.vllm.portRangeStart = start;
    settings.vllm.portRangeEnd = static_cast<uint16_t>(start + setup_.ports);
    settings.mlx = default_mlx_settings();
    const PlatformInfo platform{"linux", "", false, false};
    state_ = setup_.runner ? std::make_unique<AppState>(root_, platform, settings, *setup_.runner)
                           : std::make_unique<AppState>(root_, platform, settings);
    table_ = std::make_unique<CommandTable>(*state_);
    register_all_commands(*table_);
  }

  void TearDown() override {
    for (const std::string& name : containers_) docker(docker_, {"rm", "-f", name});
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Makes a model folder and returns its name.
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(models_ + "/" + name);
    return name;
  }
  // Removes the container `name` now and when the test ends.
  void own_container(const std::string& name) {
    docker(docker_, {"rm", "-f", name});
    containers_.push_back(name);
  }
  // A container the test made (or had made): removed when the test ends.
  void remove_at_end(const std::string& name) { containers_.push_back(name); }

  // What start_model answered: the container it started and its port, from
  // "Starting container NAME on port PORT. ..."; both empty when refused.
  struct Started {
    std::string container;
    std::string port;
  };
  // Starts the folder `model`; its container is removed when the test ends.
  Started start(const std::string& model) {
    const std::string text = ok_text("start_model", {{"model", model}});
    const std::string lead = "Starting container ";
    const size_t on = text.find(" on port ");
    EXPECT_TRUE(text.starts_with(lead) && on != std::string::npos) << text;
    if (!text.starts_with(lead) || on == std::string::npos) return {};
    Started started{text.substr(lead.size(), on - lead.size()), text.substr(on + 9, text.find('.', on) - on - 9)};
    remove_at_end(started.container);
    return started;
  }

  CommandResult call(const std::string& command, Json args = Json::object()) {
    args["serverId"] = server_.id;
    return table_->call(command, args);
  }
  std::string ok_text(const std::string& command, const Json& args = Json::object()) {
    CommandResult result = call(command, args);
    EXPECT_TRUE(result.has_value()) << command << " " << args.dump() << ": " << result.error();
    return result ? result->get<std::string>() : "";
  }
  std::string error_text(const std::string& command, const Json& args = Json::object()) {
    CommandResult result = call(command, args);
    EXPECT_FALSE(result.has_value()) << command << " " << args.dump() << " answered " << result->dump();
    return result ? "" : result.error();
  }
  // The entry of discovery's `record` for the folder `name`, or null.
  static Json folder_entry(const Json& record, const std::string& name) {
    for (const Json& entry : record["folders"]) {
      if (entry["name"] == name) return entry;
    }
    return Json();
  }

  DockerHost docker_;
  Server server_;
  std::string root_, models_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<CommandTable> table_;
  std::vector<std::string> containers_;
};

}  // namespace lumivex::testing_support
