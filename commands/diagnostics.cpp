/*
 * Reads the runs of scripts on a server into CheckResult answers, and lists the server's
 * containers. Each public command first resolves the server, then runs one script through the
 * state's runner with a fixed limit and hands the finished run to a pure reader, which the tests
 * call without running anything. check_model and check_gpu pick their path by MLX mode. In MLX
 * mode they use the local MLX server's model list and the Mac report, otherwise the Docker
 * inventory and the NVIDIA report.
 */
#include "commands/diagnostics.h"

#include <algorithm>

#include "base/text.h"
#include "commands/endpoint.h"
#include "commands/model_status.h"
#include "gpu/mac_report.h"

namespace lumivex {
namespace {

// Run limits in seconds for the connection test, the Docker check and the MLX probe.
constexpr uint64_t kConnectionLimitSeconds = 15;
constexpr uint64_t kDockerLimitSeconds = 20;
constexpr uint64_t kProbeLimitSeconds = 10;

// Joins with ", " and no trailing separator: {"a","b"} gives "a, b", and an empty list gives "".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
  return joined;
}

}  // namespace

CheckResult connection_result(const Server& server, const ScriptOutput& run) {
  // The exit code is not read: the marker anywhere in the output means connected, even after a
  // login banner or with a non-zero exit.
  if (contains(run.output, "CONNECTION_OK")) {
    return {true, server.is_local() ? "Connected to this computer" : "Connected"};
  }
  std::string message = trim_whitespace(run.output);
  return {false, message.empty() ? "Connection test failed" : message};
}

CheckResult docker_version_result(const ScriptOutput& run) {
  std::string version = trim_whitespace(run.output);
  // Success needs exit 0 and exactly one non-empty trimmed line. A warning line after the version
  // makes it a failure whose message is the whole trimmed text.
  if (run.code == 0 && !version.empty() && !contains(version, "\n")) return {true, "Docker " + version};
  if (!version.empty()) return {false, version};
  return {false, "Docker is not available."};
}

CheckResult docker_check_result(const ScriptOutput& run) {
  const std::string marker = "\n" + std::string(kDockerGpuMarker) + "\n";
  // A newline put in front lets the marker match at the very start too. at is then the offset in
  // run.output just past the version's newline. For "27.3.1\n__LVX_GPU__\nhook\n", at is 7, so the
  // version part is "27.3.1\n" and gpu begins at 7+13-1=19, giving "hook\n".
  const size_t at = ("\n" + run.output).find(marker);
  ScriptOutput version = run;
  std::string gpu;
  if (at != std::string::npos) {
    version.output = run.output.substr(0, at);
    gpu = run.output.substr(std::min(run.output.size(), at + marker.size() - 1));
  }
  CheckResult result = docker_version_result(version);
  // Docker's own answer decides first. A failed version, or a run with no marker, returns the
  // version result untouched.
  if (!result.ok || at == std::string::npos) return result;
  const std::vector<std::string> found = split_unicode_whitespace(gpu);
  // Words are matched whole, so line order does not matter. hook wins over cdi, and cdi wins over
  // runtime.
  auto has = [&](const char* word) { return std::find(found.begin(), found.end(), word) != found.end(); };
  // Docker hands NVIDIA GPUs to --gpus through the toolkit's hook, which it
  // looks for on its PATH, or as CDI devices it has discovered.
  if (has("hook")) {
    result.message += " · GPUs for containers: NVIDIA Container Toolkit";
  } else if (has("cdi")) {
    result.message += " · GPUs for containers: NVIDIA CDI devices";
  } else if (has("runtime")) {
    result.message += " · no GPUs for containers: the NVIDIA runtime is registered but nvidia-container-runtime-hook "
                      "is missing; reinstall the NVIDIA Container Toolkit";
  } else {
    result.message += " · no GPUs for containers: install the NVIDIA Container Toolkit, run nvidia-ctk runtime "
                      "configure --runtime=docker and restart Docker";
  }
  return result;
}

CheckResult local_models_result(const std::string& output) {
  // Parsing throws no exceptions, so any non-JSON output, such as curl's error, an HTML page or
  // nothing at all, reads as no server running.
  Json reply = Json::parse(trim_whitespace(output), nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return {false, "No local MLX server running"};
  std::vector<std::string> ids;
  // Only string ids of object entries count. Valid JSON that yields no id is an invalid response,
  // not a missing server.
  if (reply.is_object() && reply.contains("data") && reply["data"].is_array()) {
    for (const Json& model : reply["data"]) {
      if (model.is_object() && model.contains("id") && model["id"].is_string()) {
        ids.push_back(model["id"].get<std::string>());
      }
    }
  }
  if (ids.empty()) return {false, "Invalid response from the local MLX server."};
  return {true, join(ids)};
}

CheckResult probe_local_models(const AppState& state, const Server& server, uint16_t port) {
  const std::string script = "curl -sS --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/v1/models";
  return local_models_result(state.runner().run(server, script, kProbeLimitSeconds).output);
}

Result<CheckResult> test_connection(const AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  return connection_result(*server, state.runner().run(*server, "printf 'CONNECTION_OK'", kConnectionLimitSeconds));
}

Result<CheckResult> check_docker(const AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  return docker_check_result(state.runner().run(*server, DOCKER_CHECK_SCRIPT, kDockerLimitSeconds));
}

Result<CheckResult> check_model(const AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (state.mlx_mode(*server)) {
    const uint16_t port = state.settings().mlx.port;
    return probe_local_models(state, *server, port);
  }
  Inventory inventory = read_inventory(state.runner(), *server, &state.known_containers);
  // Only a missing docker command fails the call. Every other inventory failure answers normally
  // with ok false.
  if (!inventory && inventory.failure->no_docker) return inventory.failure->error();
  if (!inventory) return CheckResult{false, inventory.failure->message()};
  Result<std::vector<ModelStatus>> statuses = model_container_statuses(state, *server, inventory.containers);
  if (!statuses) return CheckResult{false, statuses.error()};
  return container_check_result(std::move(*statuses));
}

Result<ContainerList> list_containers(const AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  Inventory inventory = read_inventory(state.runner(), *server, &state.known_containers);
  if (!inventory) return inventory.failure->error();
  // endpoints is filled in the same order, so each index lines up with its container, as to_json
  // expects.
  ContainerList list{std::move(inventory.containers), {}};
  for (const ContainerInfo& container : list.containers) {
    list.endpoints.push_back(container_endpoint(state, *server, container));
  }
  return list;
}

Json to_json(const ContainerList& list) {
  Json json = Json::array();
  for (size_t i = 0; i < list.containers.size(); ++i) {
    Json container = to_json(list.containers[i]);
    container["endpoint"] = json_or_null(list.endpoints[i]);
    json.push_back(std::move(container));
  }
  return json;
}

Result<GpuReport> check_gpu(const AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (state.mlx_mode(*server)) return parse_mac_report(state.runner().run(*server, MAC_GPU_SCRIPT, kGpuLimitSeconds).output);
  return parse_nvidia_report(state.runner().run(*server, NVIDIA_GPU_SCRIPT, kGpuLimitSeconds).output);
}

}  // namespace lumivex
