// remove_model's refusal and removal, against a fake runner.
#include "commands/remove_model.h"

#include <gtest/gtest.h>

#include "support/fake_runner.h"
#include "support/inventory_lines.h"

namespace lumivex {
namespace {

using testing::ended;
using testing::exited;
using testing::FakeContainer;
using testing::FakeRunner;
using testing::inventory_output;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each case fakes the docker inventory and the removal's result, then checks the answer and
// whether the rm ran. A running container mounting /data/models/qwen refuses with Busy before any
// removal. A stopped one does not refuse, and neither does a running one on qwen2, since the match
// is on the whole folder name.
TEST(RemoveModel, RefusesOnlyWhileARunningContainerServesTheFolder) {
  struct Case {
    std::string label;
    std::vector<FakeContainer> containers;
    ScriptOutput removal;
    std::string answer;  // expected message, or
    std::string error;   // expected error
    ErrorCode code;      // and its kind
    bool removal_ran;
  };
  const std::vector<Case> cases = {
      {"running container uses the folder",
       {{"other", true, "8001,", "/data/models/other"}, {"qwen-a", true, "8002,", "/data/models/qwen"}},
       exited(""), "", "Cannot remove model qwen while container qwen-a is running. Stop the container first.",
       ErrorCode::Busy, false},
      {"stopped container does not hold it", {{"qwen-a", false, "8002,", "/data/models/qwen"}}, exited(""),
       "Removed qwen.", "", {}, true},
      {"a folder of a similar name does not hold it", {{"q", true, "8002,", "/data/models/qwen2"}}, exited(""),
       "Removed qwen.", "", {}, true},
      {"missing folder", {}, exited("Model folder not found.\n", 2), "",
       "Failed to remove model (exit code 2): Model folder not found.", ErrorCode::NotFound, true},
      {"removal refused", {}, exited("rm: cannot remove 'x': Permission denied\n", 1), "",
       "Failed to remove model (exit code 1): rm: cannot remove 'x': Permission denied", ErrorCode::Failed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Settings settings;
    settings.servers = {Server{kId, "gpu", "remote", "gpu-box", 22, "me", "", "/data/models"}};
    FakeRunner runner;
    // The inventory script is matched by its __NO_DOCKER__ marker and the removal by "rm -rf", and
    // each returns its canned output.
    runner.when("__NO_DOCKER__", exited(inventory_output(c.containers))).when("rm -rf", c.removal);
    AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings, runner);
    Result<std::string> result = remove_model(state, kId, "qwen");
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.answer);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(result.code(), c.code);
    }
    // The exact removal line, with the model shell-quoted as 'qwen', is counted, so a refusal
    // shows as zero runs.
    EXPECT_EQ(runner.count("rm -rf -- \"$d\"/'qwen'"), c.removal_ran ? 1u : 0u);
  }
}

// When the container list cannot be read, the folder is kept and the error carries the inventory's
// own code and reason. Only a server reporting no docker at all goes on to remove, since no
// container there can use the folder.
TEST(RemoveModel, KeepsTheFolderWhenItsContainersCannotBeRead) {
  const std::string refused = "permission denied while trying to connect to the Docker daemon socket";
  struct Case {
    std::string label;
    ScriptOutput inventory;
    std::string error;  // "" : removed
    ErrorCode code = ErrorCode::Failed;
  };
  // In the second case a complete, empty inventory is followed by docker's refusal and exit 1. The
  // refusal still wins, so partial output is not taken as a list of containers.
  const std::vector<Case> cases = {
      {"docker refuses", exited(refused + "\n", 4), "Cannot check which containers use qwen: " + refused,
       ErrorCode::DockerRefused},
      {"docker refuses the status listing", exited(inventory_output({}) + refused + "\n", 1),
       "Cannot check which containers use qwen: " + refused, ErrorCode::DockerRefused},
      {"time-out", ended(RunEnd::TimedOut, "SSH command timed out"),
       "Cannot check which containers use qwen: SSH command timed out", ErrorCode::TimedOut},
      // No docker at all: no container can be using the folder.
      {"no docker", exited("__NO_DOCKER__\n", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Settings settings;
    settings.servers = {Server{kId, "gpu", "remote", "gpu-box", 22, "me", "", "/data/models"}};
    FakeRunner runner;
    runner.when("__NO_DOCKER__", c.inventory).when("rm -rf", exited(""));
    AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings, runner);
    Result<std::string> result = remove_model(state, kId, "qwen");
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, "Removed qwen.");
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(result.code(), c.code);
    }
    // rm runs exactly once when no error is expected, and never otherwise.
    EXPECT_EQ(runner.count("rm -rf"), c.error.empty() ? 1u : 0u);
  }
}

}  // namespace
}  // namespace lumivex
