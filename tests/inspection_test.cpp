// The inspection commands against real parts: the local shell, the Docker
// test engine, and (where noted) the SSH test host. Containers are made per
// test with names unique to this process; the engine is shared with other
// tests running at the same time, so checks look only at their own containers.
#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "commands/command_table.h"
#include "commands/diagnostics.h"
#include "base/text.h"
#include "support/docker_host.h"
#include "support/local_nvidia_smi.h"
#include "support/ssh_host.h"
#include "support/test_paths.h"

namespace lumivex {
namespace {

using testing_support::ContainerSpec;
using testing_support::DockerHost;
using testing_support::TestContainer;

constexpr const char* kLocalId = "0d6f1c52-55c4-4c07-9a41-2f3f3a4c8e01";
constexpr const char* kRemoteId = "9b2d7e10-3c4f-4a5b-8c6d-7e8f9a0b1c2d";

Server local_server() {
  Server server;
  server.id = kLocalId;
  server.name = "This computer";
  server.kind = "local";
  server.modelsDirectory = "/tmp";
  return server;
}

std::unique_ptr<AppState> make_state(std::vector<Server> servers, bool local_uses_mlx = false, uint16_t mlx_port = 0) {
  Settings settings;
  settings.servers = std::move(servers);
  settings.mlx.port = mlx_port;
  PlatformInfo platform{local_uses_mlx ? "macos" : "linux", "", local_uses_mlx, false};
  return std::make_unique<AppState>("/nonexistent", platform, settings);
}

using testing_support::LocalNvidiaSmi;

// The containers of `list` whose names start with this process's prefix.
std::vector<ContainerInfo> own(const std::vector<ContainerInfo>& list) {
  const std::string prefix = testing_support::unique_container_name("");
  std::vector<ContainerInfo> mine;
  for (const ContainerInfo& c : list) {
    if (c.name.rfind(prefix, 0) == 0) mine.push_back(c);
  }
  return mine;
}

class Inspection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<DockerHost> host = DockerHost::from_state();
    ASSERT_TRUE(host.has_value()) << "the Docker test host did not start";
    host_ = *host;
  }

  // A server on one of the SSH test hosts: "full" (Docker test engine and
  // the stand-in nvidia-smi), "bare" (neither docker nor nvidia-smi), or
  // "gpu-hang" (an nvidia-smi that never answers in time).
  static Server remote(const std::string& variant) {
    Server server;
    if (variant == "full") {
      server = testing_support::ssh_test_server();
    } else if (variant == "zsh" || variant == "fish") {
      server = testing_support::ssh_test_server_with_login_shell(variant);
    } else if (variant == "bare") {
      server = testing_support::ssh_test_server_without_docker();
    } else {
      const std::string dir = testing_support::test_state_dir() + "/slowgpu";
      std::ifstream port_file(dir + "/port");
      int port = 0;
      port_file >> port;
      EXPECT_GT(port, 0) << "the slow-GPU SSH host did not start";
      server.kind = "remote";
      server.hostname = "127.0.0.1";
      server.port = uint16_t(port);
      server.username = "root";
      server.sshKeyPath = dir + "/id_ed25519";
    }
    server.id = kRemoteId;
    return server;
  }

  DockerHost host_;
};

TEST_F(Inspection, ListContainersReportsFieldsAndOrder) {
  const std::string tag = std::to_string(getpid());
  const std::filesystem::path models = std::filesystem::temp_directory_path() / ("lvx-models-" + tag);
  std::filesystem::create_directories(models / "b-model");
  const int port_b = testing_support::free_local_port();
  const int port_0 = testing_support::free_local_port();
  // Created in an order that differs from the listed one.
  TestContainer b(host_, {"b", true, {port_b}, {{(models / "b-model").string(), "/model"}},
                          {"--model", "/model", "--served-model-name", "b-model-" + tag, "--max-model-len", "4096"}});
  TestContainer zero(host_, {"0", false, {port_0}, {}, {"--served-model-name", "c-model-" + tag}});
  TestContainer a(host_, {"a", true, {}, {}, {"--served-model-name=a-model-" + tag}});
  TestContainer plain(host_, {"p", true, {}, {}, {}});
  for (const TestContainer* c : {&b, &zero, &a, &plain}) ASSERT_EQ(c->error(), "") << c->name();

  // Also through hosts whose users' login shell is zsh or fish: every script
  // runs under sh whatever shell sshd hands it to.
  for (const Server& server : {local_server(), remote("full"), remote("zsh"), remote("fish")}) {
  SCOPED_TRACE(server.name);
  auto state = make_state({server});
  Result<ContainerList> listed = list_containers(*state, server.id);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<ContainerInfo> mine = own(listed->containers);
  ASSERT_EQ(mine.size(), 4u);

  EXPECT_EQ(mine[0].name, a.name());
  EXPECT_EQ(mine[1].name, b.name());
  EXPECT_EQ(mine[2].name, plain.name());
  EXPECT_EQ(mine[3].name, zero.name());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(mine[i].running) << mine[i].name;
    EXPECT_TRUE(mine[i].status.starts_with("Up ")) << mine[i].status;
  }
  EXPECT_FALSE(mine[3].running);
  EXPECT_EQ(mine[3].status, "Created");
  for (const ContainerInfo& c : mine) EXPECT_EQ(c.image, host_.image);

  EXPECT_EQ(mine[0].hostPorts, std::vector<uint16_t>{});
  EXPECT_EQ(mine[1].hostPorts, std::vector<uint16_t>{uint16_t(port_b)});
  EXPECT_EQ(mine[3].hostPorts, std::vector<uint16_t>{uint16_t(port_0)});
  EXPECT_EQ(mine[1].mounts, (std::vector<std::pair<std::string, std::string>>{{(models / "b-model").string(), "/model"}}));
  EXPECT_TRUE(mine[0].mounts.empty());

  EXPECT_EQ(mine[0].servedModelName, "a-model-" + tag);
  EXPECT_EQ(mine[1].servedModelName, "b-model-" + tag);
  EXPECT_EQ(mine[2].servedModelName, std::nullopt);
  EXPECT_EQ(mine[3].servedModelName, "c-model-" + tag);

  // The page gets each container's API address from its first published port.
  for (const Json& c : to_json(*listed)) {
    if (c["name"] == b.name()) EXPECT_EQ(c["endpoint"], "http://127.0.0.1:" + std::to_string(port_b) + "/v1");
    if (c["name"] == zero.name()) EXPECT_EQ(c["endpoint"], "http://127.0.0.1:" + std::to_string(port_0) + "/v1");
    if (c["name"] == a.name()) EXPECT_EQ(c["endpoint"], Json(nullptr));
  }

  // check_model names the running served models, in list order.
  Result<CheckResult> model = check_model(*state, server.id);
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_TRUE(model->ok);
  std::vector<std::string> names;
  // The ready models come first; other runs' loading or failed models may follow after "; ".
  for (const std::string& n : split_on(split_on(model->message, ';').front(), ',')) {
    std::string name = trim_whitespace(n);
    if (name.ends_with("-" + tag)) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a-model-" + tag, "b-model-" + tag})) << model->message;
  }
  std::filesystem::remove_all(models);
}

TEST_F(Inspection, CheckDockerAnswersTheEngineVersion) {
  testing_support::DockerRun version = testing_support::docker(host_, {"info", "--format", "{{.ServerVersion}}"});
  ASSERT_EQ(version.code, 0) << version.output;
  auto state = make_state({local_server()});
  Result<CheckResult> docker = check_docker(*state, kLocalId);
  ASSERT_TRUE(docker.has_value());
  EXPECT_TRUE(docker->ok);
  // The test engine has no NVIDIA Container Toolkit: containers get no GPUs.
  EXPECT_EQ(docker->message, "Docker " + trim_whitespace(version.output) +
                                 " · no GPUs for containers: install the NVIDIA Container Toolkit, run nvidia-ctk "
                                 "runtime configure --runtime=docker and restart Docker");

  // An engine that does not answer: the client's complaint, not ok.
  const std::string saved = host_.docker_host;
  setenv("DOCKER_HOST", "unix:///nonexistent/lvx.sock", 1);
  Result<CheckResult> down = check_docker(*state, kLocalId);
  Result<ContainerList> none = list_containers(*state, kLocalId);
  Result<CheckResult> no_model = check_model(*state, kLocalId);
  setenv("DOCKER_HOST", saved.c_str(), 1);
  ASSERT_TRUE(down.has_value());
  EXPECT_FALSE(down->ok);
  EXPECT_NE(down->message.find("/nonexistent/lvx.sock"), std::string::npos) << down->message;
  // Not "no containers": the client's complaint.
  const std::string failed = "Failed to discover containers: Cannot connect to the Docker daemon at "
                             "unix:///nonexistent/lvx.sock. Is the docker daemon running?";
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), failed);
  ASSERT_TRUE(no_model.has_value()) << no_model.error();
  EXPECT_EQ(*no_model, (CheckResult{false, failed}));
}

TEST_F(Inspection, LookupFailuresAreCommandErrors) {
  auto state = make_state({local_server()});
  for (const std::string& id : {std::string("not-a-uuid"), std::string("6b1e2a40-0000-4000-8000-000000000000")}) {
    const std::string expected =
        id == "not-a-uuid" ? "Invalid server id." : "Server not found. Add one in Settings.";
    EXPECT_EQ(test_connection(*state, id).error(), expected);
    EXPECT_EQ(check_docker(*state, id).error(), expected);
    EXPECT_EQ(check_model(*state, id).error(), expected);
    EXPECT_EQ(list_containers(*state, id).error(), expected);
    EXPECT_EQ(check_gpu(*state, id).error(), expected);
  }
}

TEST_F(Inspection, LocalGpuReportRunsTheNvidiaScriptOnLinux) {
  auto state = make_state({local_server()});
  {
    LocalNvidiaSmi smi("a100-pair");
    Result<GpuReport> report = check_gpu(*state, kLocalId);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->name, "NVIDIA A100-SXM4-80GB, NVIDIA A100-SXM4-80GB");
    EXPECT_EQ(report->memory, "3.9 / 160.0 GiB used");
    EXPECT_TRUE(report->raw.starts_with("Wed Dec 16 21:40:46 2026")) << report->raw;
    EXPECT_TRUE(report->raw.ends_with("+---------------------------------------------------------------------------------------+"));
  }
  {
    LocalNvidiaSmi smi("driver-failure");
    Result<GpuReport> report = check_gpu(*state, kLocalId);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->name, "Unknown");
    EXPECT_EQ(report->memory, "GPU query failed");
    EXPECT_TRUE(report->raw.starts_with("NVIDIA-SMI has failed")) << report->raw;
  }
  // This machine has no nvidia-smi of its own.
  Result<GpuReport> missing = check_gpu(*state, kLocalId);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->name, "Unknown");
  EXPECT_EQ(missing->memory, "GPU query failed");
  EXPECT_NE(missing->raw.find("nvidia-smi: not found"), std::string::npos) << missing->raw;
}

TEST_F(Inspection, MlxModeUsesTheMacScriptAndTheLocalModelList) {
  const std::string tag = std::to_string(getpid());
  const int port = testing_support::free_local_port();
  TestContainer server(host_, {"mlx", true, {port}, {}, {"--served-model-name", "mlx-" + tag}});
  ASSERT_EQ(server.error(), "");
  ASSERT_TRUE(testing_support::wait_for_models(port, 20));

  auto serving = make_state({local_server()}, /*local_uses_mlx=*/true, uint16_t(port));
  // A probe through the engine's port proxy can miss on a busy machine; the
  // answer must come within a few tries.
  Result<CheckResult> found = check_model(*serving, kLocalId);
  for (int attempt = 1; attempt < 5 && found.has_value() && !found->ok; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    found = check_model(*serving, kLocalId);
  }
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->ok, true) << found->message;
  EXPECT_EQ(found->message, "mlx-" + tag);
  auto idle = make_state({local_server()}, true, uint16_t(testing_support::free_local_port()));
  EXPECT_EQ(*check_model(*idle, kLocalId), (CheckResult{false, "No local MLX server running"}));

  // Neither system_profiler nor hw.memsize exists here: the Mac script still
  // answers a report.
  Result<GpuReport> report = check_gpu(*serving, kLocalId);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->name, "Apple GPU");
  EXPECT_EQ(report->memory, "Unable to query unified memory");
  EXPECT_NE(report->raw.find("===MEM==="), std::string::npos) << report->raw;
}

// The four diagnostics the dashboard starts together for one server, through
// the command table: each answers on its own, and a slow one holds up none.
std::vector<std::pair<std::string, CommandResult>> run_four_at_once(AppState& state, const std::string& id) {
  CommandTable table(state);
  register_commands(table, inspection_commands());
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::pair<std::string, CommandResult>> answers;
  for (const char* name : {"check_gpu", "test_connection", "check_docker", "check_model"}) {
    table.dispatch(name, Json::object({{"serverId", id}}), [&, name](CommandResult result) {
      std::lock_guard lock(mutex);
      answers.emplace_back(name, std::move(result));
      answered.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  answered.wait_for(lock, std::chrono::seconds(90), [&] { return answers.size() == 4; });
  return answers;
}

TEST_F(Inspection, FourDiagnosticsAtOnceEachAnswer) {
  // check_gpu hangs until its 30-second limit; the other three answer first.
  LocalNvidiaSmi smi("hang");
  auto state = make_state({local_server()});
  std::vector<std::pair<std::string, CommandResult>> answers = run_four_at_once(*state, kLocalId);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers.back().first, "check_gpu");
  for (const auto& [name, result] : answers) {
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error();
    if (name == "check_gpu") {
      EXPECT_EQ(result->dump(), R"({"name":"Unknown","memory":"GPU query failed","raw":"Local command timed out"})");
    } else {
      ASSERT_TRUE(result->is_object()) << name;
      EXPECT_EQ(result->begin().key(), "ok") << name;
      EXPECT_TRUE((*result)["message"].is_string()) << name;
    }
    if (name == "test_connection") EXPECT_EQ(result->dump(), R"({"ok":true,"message":"Connected to this computer"})");
    if (name == "check_docker") EXPECT_EQ((*result)["ok"], true) << result->dump();
  }
}

TEST_F(Inspection, RemoteServersThroughSsh) {
  auto state = make_state({remote("full")});
  EXPECT_EQ(*test_connection(*state, kRemoteId), (CheckResult{true, "Connected"}));
  Result<CheckResult> docker = check_docker(*state, kRemoteId);
  ASSERT_TRUE(docker.has_value());
  EXPECT_TRUE(docker->ok) << docker->message;
  EXPECT_TRUE(docker->message.starts_with("Docker 2")) << docker->message;

  // A machine without docker: the inventory commands say so, the version
  // check passes on the shell's complaint.
  auto bare = make_state({remote("bare")});
  EXPECT_EQ(*test_connection(*bare, kRemoteId), (CheckResult{true, "Connected"}));
  EXPECT_EQ(list_containers(*bare, kRemoteId).error(), "Docker is not available on this machine.");
  EXPECT_EQ(check_model(*bare, kRemoteId).error(), "Docker is not available on this machine.");
  Result<CheckResult> no_docker = check_docker(*bare, kRemoteId);
  ASSERT_TRUE(no_docker.has_value());
  EXPECT_FALSE(no_docker->ok);
  // The server's /bin/sh says so in its own words ("docker: not found" from dash).
  EXPECT_NE(no_docker->message.find("docker: "), std::string::npos) << no_docker->message;
  EXPECT_NE(no_docker->message.find("not found"), std::string::npos) << no_docker->message;
}

TEST_F(Inspection, RemoteGpuReportAndItsFailureShapes) {
  auto state = make_state({remote("full")});
  Result<GpuReport> report = check_gpu(*state, kRemoteId);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->name, "NVIDIA A100-SXM4-80GB, NVIDIA A100-SXM4-80GB");
  EXPECT_EQ(report->memory, "3.9 / 160.0 GiB used");
  EXPECT_TRUE(report->raw.starts_with("Wed Dec 16 21:40:46 2026")) << report->raw;

  Result<GpuReport> missing = check_gpu(*make_state({remote("bare")}), kRemoteId);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->name, "Unknown");
  EXPECT_EQ(missing->memory, "GPU query failed");
  EXPECT_NE(missing->raw.find("nvidia-smi: "), std::string::npos) << missing->raw;
  EXPECT_NE(missing->raw.find("not found"), std::string::npos) << missing->raw;
  EXPECT_EQ(missing->raw.find("===END SMI==="), std::string::npos) << missing->raw;

  Server unreachable = remote("full");
  unreachable.port = uint16_t(testing_support::free_local_port());
  Result<GpuReport> refused = check_gpu(*make_state({unreachable}), kRemoteId);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (GpuReport{"Unknown", "GPU query failed",
                                 "ssh: connect to host 127.0.0.1 port " + std::to_string(unreachable.port) +
                                     ": Connection refused"}));

  Result<GpuReport> hung = check_gpu(*make_state({remote("gpu-hang")}), kRemoteId);
  ASSERT_TRUE(hung.has_value());
  EXPECT_EQ(*hung, (GpuReport{"Unknown", "GPU query failed", "SSH command timed out"}));
}

TEST_F(Inspection, FourDiagnosticsAtOnceThroughSsh) {
  for (const std::string variant : {"full", "zsh", "fish"}) {
  SCOPED_TRACE(variant);
  auto state = make_state({remote(variant)});
  std::vector<std::pair<std::string, CommandResult>> answers = run_four_at_once(*state, kRemoteId);
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& [name, result] : answers) {
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error();
    if (name == "check_gpu") EXPECT_EQ((*result)["name"], "NVIDIA A100-SXM4-80GB, NVIDIA A100-SXM4-80GB");
    if (name == "test_connection") EXPECT_EQ((*result)["message"], "Connected");
    if (name == "check_docker") EXPECT_EQ((*result)["ok"], true) << result->dump();
    if (name == "check_model") EXPECT_TRUE((*result)["message"].is_string()) << result->dump();
  }
  }
}

}  // namespace
}  // namespace lumivex
