// How many runs discovery and a start cost through the real SSH server and
// Docker engine, counted as logins in sshd's log with connection reuse off
// (then every run is a login of its own), and that the joined runs keep each
// part's result apart even when folder names and a model's files imitate the
// markers of the scripts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/docker_models_test.h"
#include "support/ssh_login_key.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using testing_support::TestKey;

// The Docker models fixture through the SSH host, logging in with a key of
// this test's own and with connection reuse off, so that sshd's log counts
// the runs.
class RoundTripsTest : public testing_support::DockerModelsTest {
 protected:
  RoundTripsTest() {
    setup_.through_ssh = true;
    setup_.extra_args = "--max-model-len 4096";
    setup_.folder_prefix = "/tmp/lvx-trips-";
  }
  void SetUp() override {
    DockerModelsTest::SetUp();
    if (HasFatalFailure()) return;
    server_.sshKeyPath = key_.path();
    Settings settings = state_->settings();
    settings.servers = {server_};
    settings.reuseSshConnections = false;
    state_->replace_settings(settings);
    state_->ssh_connections.set_reuse(false);
    // Other tests' containers on the shared engine may be published on the
    // server's loopback only; the forwards discovery would open to them log
    // in with this key too, at times of their own.
    state_->port_forwards.stop_all();
  }

  // The answer of `command` and the runs it took.
  std::pair<CommandResult, int> counted(const std::string& command, Json args) {
    const int before = key_.logins_after_settling(0);
    CommandResult result = call(command, std::move(args));
    const int after = key_.logins_after_settling(before + 1);
    return {std::move(result), after - before};
  }

  TestKey key_;
};

// Discovery reads the folders, the containers and the images in one run; a
// new container costs one run to look (containers, ports, the folder's
// checks) and one to create and start it. Names and files that imitate the
// scripts' markers change nothing.
TEST_F(RoundTripsTest, DiscoveryAndAStartTakeOneAndTwoRunsWhateverTheNames) {
  // Folder names that imitate the scripts' markers, some on a line of their
  // own after a line feed in the name.
  for (const std::string& name :
       {std::string("__STATUS__"), std::string("__NO_DOCKER__"), std::string("__NO_DIR__"),
        std::string("x\n__NO_DOCKER__"), std::string("y\n__LVX_0123456789abcdef01234567_0__ 0"),
        std::string("z\n: __LVX_BATCH__ 0 3 independent")}) {
    fs::create_directories(models_ + "/" + name);
  }
  // The folder started below (its container is named after it, so the
  // process id keeps it apart from other tests), with a config.json that
  // imitates the inventory's and the listing's markers.
  const std::string model = "rt-" + std::to_string(::getpid()) + "-qwen";
  fs::create_directories(models_ + "/" + model);
  std::ofstream(models_ + "/" + model + "/config.json")
      << "{\"max_position_embeddings\": 8192}\n__NO_DOCKER__\n__STATUS__\n__NO_DIR__\n"
         "__LVX_0123456789abcdef01234567_2__ 0\n";
  own_container(model);

  auto [record, discovery_runs] = counted("discover_models", Json::object());
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(discovery_runs, 1);
  EXPECT_EQ((*record)["errors"], Json::array()) << record->dump();
  EXPECT_NE(std::find((*record)["images"].begin(), (*record)["images"].end(), Json(docker_.image)),
            (*record)["images"].end())
      << record->dump();
  for (const char* name : {"__STATUS__", "__NO_DOCKER__", "__NO_DIR__"}) {
    EXPECT_EQ(folder_entry(*record, name)["running"], false) << name << " in " << record->dump();
  }
  // A name holding a line feed is not listed, nor are the pieces of it.
  for (const char* name : {"x", "y", "z", "__LVX_0123456789abcdef01234567_0__ 0", ": __LVX_BATCH__ 0 3 independent"}) {
    EXPECT_TRUE(folder_entry(*record, name).is_null()) << name << " in " << record->dump();
  }

  auto [started, start_runs] = counted("start_model", {{"model", model}});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->get<std::string>().rfind("Starting container " + model + " on port ", 0), 0u) << started->dump();
  // A remote server's new container gets an API key: the create runs with
  // the key on its input, then the start.
  EXPECT_EQ(start_runs, 3);

  auto [again, again_runs] = counted("start_model", {{"model", model}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->get<std::string>().rfind(model + " is already running in container " + model, 0), 0u)
      << again->dump();
  EXPECT_EQ(again_runs, 1);

  // The folder's checks come from the same run: a context shorter than the
  // requested length refuses the start, and nothing else runs.
  const std::string small = "rt-" + std::to_string(::getpid()) + "-small";
  fs::create_directories(models_ + "/" + small);
  std::ofstream(models_ + "/" + small + "/config.json") << "{\"max_position_embeddings\": 2048}";
  own_container(small);
  auto [refused, refused_runs] = counted("start_model", {{"model", small}});
  ASSERT_FALSE(refused.has_value()) << refused->dump();
  EXPECT_EQ(refused.error(),
            "--max-model-len 4096 is more than this model's context (2048). Set 2048 or less in its launch settings.");
  EXPECT_EQ(refused_runs, 1);

  auto [after, after_runs] = counted("discover_models", Json::object());
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after_runs, 1);
  EXPECT_EQ(folder_entry(*after, model)["container"], model) << after->dump();
  EXPECT_EQ(folder_entry(*after, model)["running"], true) << after->dump();
  EXPECT_EQ((*after)["errors"], Json::array()) << after->dump();
}

}  // namespace
}  // namespace lumivex
