// start_model's decisions, against a fake runner: which container it reuses,
// which name and port a new one gets, and where it stops.
#include "commands/start_model.h"

#include <gtest/gtest.h>

#include "docker/container_plan.h"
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

Settings remote_settings() {
  Settings settings;
  settings.servers = {Server{kId, "gpu", "remote", "gpu-box", 22, "me", "", "/data/models"}};
  settings.vllm = VllmSettings{"vllm/vllm-openai:latest", "", 8000, 8003, ""};
  return settings;
}

TEST(StartModel, ReusesOrPlansAContainerAndStopsAtTheFirstFailure) {
  struct Case {
    std::string label;
    std::string model;
    std::vector<FakeContainer> containers;
    std::string listening;           // output of the listening-ports script
    ScriptOutput create;             // answer to docker create
    ScriptOutput start;              // answer to docker start
    std::string answer;              // expected message, or
    std::string error;               // expected error
    ErrorCode code;                  // and its kind
    std::vector<std::string> wanted;  // fragments of scripts that must have run
    std::vector<std::string> never;   // fragments of scripts that must not have run
  };
  const std::string listen = "State Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
                             "LISTEN 0 4096 0.0.0.0:8000 0.0.0.0:*\n";
  const std::vector<Case> cases = {
      {"running container is reported, nothing started", "qwen",
       {{"qwen-a", true, "8001,", "/data/models/qwen"}}, listen, exited(""), exited(""),
       "qwen is already running in container qwen-a at http://gpu-box:8001/v1.", "", {}, {}, {"docker start", "create"}},
      {"stopped container is started", "qwen",
       {{"old", false, "8002,", "/data/models/other"}, {"qwen-a", false, "8001,", "/data/models/qwen"}}, listen,
       exited(""), exited("qwen-a\n"), "Started container qwen-a at http://gpu-box:8001/v1.", "", {},
       {"docker start 'qwen-a'"}, {"create"}},
      {"new container skips listening and published ports and taken names", "Qwen",
       {{"qwen", false, "8001,", "/data/models/elsewhere"}}, listen, exited("id\n"), exited(""),
       "Starting container qwen-2 on port 8002. vLLM can take a few minutes to load; the API will be at "
       "http://gpu-box:8002/v1",
       "", {}, {"docker create --name 'qwen-2' -p 8002:8000", "docker start 'qwen-2'"}, {}},
      {"every port of the range taken", "qwen", {{"a", true, "8001,8002,", ""}, {"b", false, "8003,", ""}}, listen,
       exited(""), exited(""), "", "No available host port found.", ErrorCode::Failed, {}, {"create"}},
      {"failed create is not started", "qwen", {}, "", exited("no space left\n", 125), exited(""), "",
       "Failed to create model container: no space left", ErrorCode::DockerRefused, {"docker create"}, {"docker start"}},
      {"timed-out start", "qwen", {}, "", exited(""), ended(RunEnd::TimedOut, "SSH command timed out"), "",
       "Failed to start model container: SSH command timed out. The new container was removed, so nothing is left "
       "behind.",
       ErrorCode::TimedOut, {"docker start 'qwen'", "docker rm -f 'qwen'"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRunner runner;
    runner.when("__NO_DOCKER__", exited(inventory_output(c.containers)))
        .when(LISTENING_PORTS_SCRIPT, exited(c.listening))
        .when("__LVX_FOLDER__", exited("__LVX_FOLDER__\n__LVX_IMAGE__\n"))
        .when("docker create", c.create)
        .when("docker start", c.start);
    AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, remote_settings(), runner);
    Result<std::string> result = start_model(state, kId, c.model);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.answer);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(result.code(), c.code);
    }
    for (const std::string& fragment : c.wanted) EXPECT_EQ(runner.count(fragment), 1u) << fragment;
    for (const std::string& fragment : c.never) EXPECT_EQ(runner.count(fragment), 0u) << fragment;
  }
}

TEST(StartModel, RefusesBeforeRunningAnything) {
  struct Case {
    std::string server_id;
    std::string model;
    std::string error;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {kId, "", "Please select a model first.", ErrorCode::InvalidArguments},
      {kId, "../etc", "Please select a model first.", ErrorCode::InvalidArguments},
      {"not-an-id", "qwen", "Invalid server id.", ErrorCode::InvalidArguments},
      {"a9b8c7d6-0000-4000-8000-000000000000", "qwen", "Server not found. Add one in Settings.", ErrorCode::NotFound},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, remote_settings(), runner);
    Result<std::string> result = start_model(state, c.server_id, c.model);
    ASSERT_FALSE(result.has_value()) << c.model;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(result.code(), c.code);
    EXPECT_TRUE(runner.scripts().empty()) << c.model;
  }
}

TEST(StartModel, CreatesNothingWhenTheContainersCannotBeRead) {
  const std::string refused = "permission denied while trying to connect to the Docker daemon socket";
  struct Case {
    ScriptOutput inventory;
    std::string error;
    ErrorCode code;
  };
  const std::string unreachable = "ssh: connect to host gpu-box port 22: Connection refused";
  const std::vector<Case> cases = {
      {exited("__NO_DOCKER__\n", 3), kNoDockerMessage, ErrorCode::NoDocker},
      {exited(refused + "\n", 4), "Failed to discover containers: " + refused, ErrorCode::DockerRefused},
      {ended(RunEnd::TimedOut, "SSH command timed out"), "Failed to discover containers: SSH command timed out",
       ErrorCode::TimedOut},
      {exited(unreachable + "\n", 255), "Failed to discover containers: " + unreachable, ErrorCode::SshFailed},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.when("__NO_DOCKER__", c.inventory);
    AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, remote_settings(), runner);
    Result<std::string> result = start_model(state, kId, "qwen");
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(runner.scripts().size(), 1u);
  }
}

}  // namespace
}  // namespace lumivex
