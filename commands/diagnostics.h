// The diagnostics of one server: can a script run there, which Docker
// version answers, which model is being served, which GPU is fitted; the
// container list; and the probe of the local MLX server's model list.
//
// Each command resolves its server with find_server first and fails only
// with the lookup's message (check_model also when the server has no
// Docker); a check that finds a problem answers normally with ok false.
// Every function may run on any thread at once with any other: each run opens
// its own shell or SSH connection, and the settings are only copied out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/check_result.h"
#include "base/json.h"
#include "base/result.h"
#include "gpu/gpu_report.h"
#include "docker/inventory.h"
#include "exec/runner.h"
#include "settings/settings.h"

namespace lumivex {

// The models the MLX server on 127.0.0.1:`port` serves, asked with curl on
// `server` (this computer). ok with the model ids joined by ", ", or not ok
// with "No local MLX server running" / "Invalid response from the local MLX
// server.". Never fails.
CheckResult probe_local_models(const AppState& state, const Server& server, uint16_t port);

// The containers of a server, each with the API address of its first
// published port (commands/endpoint.h), or none when it publishes none.
struct ContainerList {
  std::vector<ContainerInfo> containers;
  std::vector<std::optional<std::string>> endpoints;  // one beside each container
};

// The list as the page sees it: each container's record with its "endpoint"
// (text or null).
Json to_json(const ContainerList& list);

// Whether a script runs on the server ("Connected" / "Connected to this
// computer", else the run's own message).
Result<CheckResult> test_connection(const AppState& state, const std::string& server_id);

// The Docker server version ("Docker 27.3.1"), else the run's message.
Result<CheckResult> check_docker(const AppState& state, const std::string& server_id);

// The served model names of the running containers, or in MLX mode those of
// the local MLX server. Fails with "Docker is not available on this machine."
// when the server has no docker command; when the containers cannot be read
// (Docker refuses, the connection fails) it answers ok false with the
// inventory's error text.
Result<CheckResult> check_model(const AppState& state, const std::string& server_id);

// The server's containers, ordered as parse_inventory orders them; fails with
// the inventory's error text (InventoryFailure::message).
Result<ContainerList> list_containers(const AppState& state, const std::string& server_id);

// The server's GPU: the Mac report in MLX mode, NVIDIA's otherwise. Fails
// only when the server cannot be found.
Result<GpuReport> check_gpu(const AppState& state, const std::string& server_id);

// The readings of finished runs, apart from running them.
CheckResult connection_result(const Server& server, const ScriptOutput& run);
CheckResult docker_version_result(const ScriptOutput& run);

// check_docker's script: Docker's version as docker_version_result reads it
// (its exit status is the script's), then a line kDockerGpuMarker and the
// ways Docker can hand NVIDIA GPUs to containers, one word a line: "hook"
// (nvidia-container-runtime-hook on the PATH, which --gpus needs), "runtime"
// (a runtime named nvidia registered), "cdi" (NVIDIA CDI devices discovered).
inline constexpr const char* kDockerGpuMarker = "__LVX_GPU__";
inline constexpr const char* DOCKER_CHECK_SCRIPT =
    "docker info --format '{{.ServerVersion}}' 2>&1; s=$?\n"
    "echo __LVX_GPU__\n"
    "command -v nvidia-container-runtime-hook >/dev/null 2>&1 && echo hook\n"
    "i=$(docker info --format '{{json .}}' 2>/dev/null)\n"
    "case \"$i\" in *'\"nvidia\":{'*) echo runtime ;; esac\n"
    "case \"$i\" in *'nvidia.com/gpu'*) echo cdi ;; esac\n"
    "exit $s\n";

// The version's result, followed when Docker answered by whether it can hand
// GPUs to containers (" · GPUs for containers: …" or " · no GPUs for
// containers: " and what to install).
CheckResult docker_check_result(const ScriptOutput& run);
CheckResult local_models_result(const std::string& output);

}  // namespace lumivex
