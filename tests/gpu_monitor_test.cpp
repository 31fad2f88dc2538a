// gpu_metrics end to end: the real script through the real shell and the SSH
// test host, against the stand-in nvidia-smi and the Docker test engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/command_table.h"
#include "commands/gpu_monitor.h"
#include "support/docker_host.h"
#include "support/local_nvidia_smi.h"
#include "support/ssh_host.h"
#include "support/test_paths.h"

namespace lumivex {
namespace {

using testing_support::DockerHost;

constexpr const char* kServerId = "5a1e7c3d-2b4f-4e6a-8c9d-0f1e2d3c4b5a";

// Every test server gets the same id so that poll's "serverId" finds it; local_uses_mlx also
// switches the platform to "macos", which is what makes gpu_metrics read the Mac report instead of
// nvidia-smi.
std::unique_ptr<AppState> state_with(Server server, bool local_uses_mlx = false) {
  server.id = kServerId;
  Settings settings;
  settings.servers = {server};
  PlatformInfo platform{local_uses_mlx ? "macos" : "linux", "", local_uses_mlx, false};
  return std::make_unique<AppState>("/nonexistent", platform, settings);
}

// No id or host is set here: state_with fills the id, and kind "local" makes the query run on this
// machine, where each LocalNvidiaSmi scenario takes effect.
Server local_server() {
  Server server;
  server.name = "This computer";
  server.kind = "local";
  server.modelsDirectory = "/tmp";
  return server;
}

// gpu_metrics through the command table, as the page calls it.
CommandResult poll(AppState& state) {
  // Only the inspection commands are registered, which is enough for gpu_metrics.
  CommandTable table(state);
  register_commands(table, inspection_commands());
  return table.call("gpu_metrics", Json::object({{"serverId", kServerId}}));
}

using testing_support::LocalNvidiaSmi;

TEST(GpuMonitor, RemoteA100sAndTheVllmContainerThroughSsh) {
  // from_state gives no host when the Docker test engine did not start, so the test stops instead
  // of polling a missing engine.
  std::optional<DockerHost> docker = DockerHost::from_state();
  ASSERT_TRUE(docker.has_value()) << "the Docker test host did not start";
  // The recorded process table of the fixture places the workers of the
  // container of this name on both GPUs while it runs.
  const std::string name = "lvxt-gpu-vllm";
  // A container left from an earlier run would add its workers to the "before" poll, which must
  // show the host process alone.
  testing_support::docker(*docker, {"rm", "-f", name});
  auto state = state_with(testing_support::ssh_test_server());

  CommandResult before = poll(*state);
  ASSERT_TRUE(before.has_value()) << before.error();
  const Json& gpus = (*before)["gpus"];
  ASSERT_EQ(gpus.size(), 2u) << before->dump();
  // The whole object is compared as text, so key order and number form (37.0, 64.12) are part of
  // what the page receives.
  EXPECT_EQ(gpus[0].dump(),
            R"({"index":0,"uuid":"GPU-4f8a3b2c-1d2e-3f40-8a9b-0c1d2e3f4a5b","name":"NVIDIA A100-SXM4-80GB",)"
            R"("utilization":37.0,"memoryUsed":1000.0,"memoryTotal":81920.0,"temperature":34.0,)"
            R"("powerDraw":64.12,"powerLimit":400.0})");
  EXPECT_EQ(gpus[1]["index"], 1);
  EXPECT_EQ(gpus[1]["utilization"], 82.0);
  // A host process, in no container.
  ASSERT_EQ((*before)["processes"].size(), 1u) << before->dump();
  EXPECT_EQ((*before)["processes"][0]["container"], nullptr);
  EXPECT_EQ((*before)["processes"][0]["gpuIndex"], 0);

  testing_support::DockerRun started =
      testing_support::docker(*docker, {"run", "-d", "--name", name, docker->image, "--served-model-name", "gpu"});
  ASSERT_EQ(started.code, 0) << started.output;
  CommandResult after = poll(*state);
  // The container is removed before any assertion, so a failed ASSERT cannot leave it running for
  // the next test.
  testing_support::docker(*docker, {"rm", "-f", name});
  ASSERT_TRUE(after.has_value()) << after.error();
  const Json& processes = (*after)["processes"];
  ASSERT_EQ(processes.size(), 3u) << after->dump();
  EXPECT_EQ(processes[0]["container"], nullptr);
  // Processes 1 and 2 are the container's workers in GPU order: i - 1 gives GPU 0 for i = 1 and
  // GPU 1 for i = 2.
  for (int i : {1, 2}) {
    EXPECT_EQ(processes[i]["container"], name) << after->dump();
    EXPECT_EQ(processes[i]["gpuIndex"], i - 1);
    EXPECT_EQ(processes[i]["name"], "python3");
  }
  EXPECT_EQ(processes[2]["memory"], 2998.0);
}

TEST(GpuMonitor, FailuresGiveClearTexts) {
  CommandResult missing = poll(*state_with(testing_support::ssh_test_server_without_docker()));
  EXPECT_EQ(missing.error(), "nvidia-smi was not found on this server. Is the NVIDIA driver installed?");

  Server unreachable = testing_support::ssh_test_server();
  // Nothing listens on a free port, so ssh is refused, and the error keeps ssh's own text with the
  // SshFailed code.
  unreachable.port = uint16_t(testing_support::free_local_port());
  CommandResult refused = poll(*state_with(unreachable));
  EXPECT_EQ(refused.error(), "GPU query failed: ssh: connect to host 127.0.0.1 port " +
                                 std::to_string(unreachable.port) + ": Connection refused");
  EXPECT_EQ(refused.code(), ErrorCode::SshFailed);

  auto local = state_with(local_server());
  {
    // The scenario lasts only for this block; once it ends the machine has no nvidia-smi, as the
    // last check of the test shows.
    LocalNvidiaSmi smi("driver-failure");
    EXPECT_EQ(poll(*local).error(),
              "nvidia-smi failed (exit status 9): NVIDIA-SMI has failed because it couldn't communicate with the "
              "NVIDIA driver. Make sure that the latest NVIDIA driver is installed and running.");
  }
  {
    // Never answers within the poll's limit.
    LocalNvidiaSmi smi("hang");
    CommandResult hung = poll(*local);
    EXPECT_EQ(hung.error(), "GPU query failed: Local command timed out");
    EXPECT_EQ(hung.code(), ErrorCode::TimedOut);
  }
  // This machine has no nvidia-smi of its own.
  EXPECT_EQ(poll(*local).error(), "nvidia-smi was not found on this server. Is the NVIDIA driver installed?");
}

TEST(GpuMonitor, OlderDriversAndMissingReadingsLocally) {
  auto state = state_with(local_server());
  {
    // The driver does not know power.limit: the query is asked again without it.
    LocalNvidiaSmi smi("geforce-old-driver");
    CommandResult geforce = poll(*state);
    ASSERT_TRUE(geforce.has_value()) << geforce.error();
    // The power fields are null rather than missing, so the page still gets every key when the
    // retried query has no power readings.
    EXPECT_EQ(geforce->dump(),
              R"({"gpus":[{"index":0,"uuid":"GPU-0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0","name":"NVIDIA GeForce RTX 3060",)"
              R"("utilization":5.0,"memoryUsed":512.0,"memoryTotal":12288.0,"temperature":41.0,"powerDraw":null,)"
              R"("powerLimit":null}],"processes":[]})");
  }
  {
    LocalNvidiaSmi smi("na-memory-vllm");
    CommandResult gh200 = poll(*state);
    ASSERT_TRUE(gh200.has_value()) << gh200.error();
    EXPECT_EQ((*gh200)["gpus"][0]["memoryUsed"], nullptr);
    EXPECT_EQ((*gh200)["gpus"][0]["memoryTotal"], nullptr);
    EXPECT_EQ((*gh200)["gpus"][0]["powerLimit"], 900.0);
    ASSERT_EQ((*gh200)["processes"].size(), 1u);
    EXPECT_EQ((*gh200)["processes"][0]["memory"], nullptr);
    EXPECT_EQ((*gh200)["processes"][0]["name"], "/opt/venv/bin/vllm");
  }
  // MLX mode reads the Mac report; neither of its tools exists here.
  CommandResult mac = poll(*state_with(local_server(), /*local_uses_mlx=*/true));
  ASSERT_TRUE(mac.has_value()) << mac.error();
  EXPECT_EQ((*mac)["gpus"].size(), 1u);
  EXPECT_EQ((*mac)["gpus"][0]["name"], "Apple GPU");
  EXPECT_EQ((*mac)["processes"], Json::array());
}

}  // namespace
}  // namespace lumivex
