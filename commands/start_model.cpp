#include "commands/start_model.h"

#include "commands/discovery.h"
#include "docker/container_plan.h"
#include "docker/inventory.h"
#include "base/text_scan.h"
#include "exec/runner.h"
#include "commands/mlx_server.h"

namespace lumivex {

std::string docker_start_script(const std::string& name) { return "docker start " + shell_quote(name); }

Result<std::string> start_model(AppState& state, const std::string& server_id, const std::string& model) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return fail(target.error());
  const Server& server = target->server;
  const std::string& dir = target->dir_word;

  if (state.mlx_mode(server)) return start_mlx_server(state, server, model);

  const VllmSettings vllm = state.settings().vllm;
  Result<std::vector<ContainerInfo>> inventory = parse_inventory(state.runner().run(server, INVENTORY_SCRIPT, 30).output);
  if (!inventory) return fail(inventory.error());
  const std::vector<ContainerInfo>& containers = *inventory;
  const std::string host = endpoint_host(server);

  for (const ContainerInfo& container : containers) {
    if (model_folder_of(container) != model) continue;
    std::string address;
    if (!container.hostPorts.empty()) {
      address = " at http://" + host + ":" + std::to_string(container.hostPorts.front()) + "/v1";
    }
    if (container.running) return model + " is already running in container " + container.name + address + ".";
    ScriptOutput started = state.runner().run(server, docker_start_script(container.name), 60);
    if (started.code != 0) return fail("Failed to start container: " + trim_unicode_space(started.output));
    return "Started container " + container.name + address + ".";
  }

  std::set<uint16_t> listening = parse_listening_ports(state.runner().run(server, LISTENING_PORTS_SCRIPT, 15).output);
  Result<uint16_t> port = pick_host_port(vllm.portRangeStart, vllm.portRangeEnd, listening, containers);
  if (!port) return fail(port.error());
  const std::string name = container_name_for(model, containers);

  ScriptOutput created = state.runner().run(server, container_create_script(dir, name, *port, model, vllm), 300);
  if (created.code != 0) return fail("Failed to create model container: " + trim_unicode_space(created.output));
  ScriptOutput started = state.runner().run(server, docker_start_script(name), 60);
  if (started.code != 0) return fail("Failed to start model container: " + trim_unicode_space(started.output));

  const std::string port_text = std::to_string(*port);
  return "Starting container " + name + " on port " + port_text +
         ". vLLM can take a few minutes to load; the API will be at http://" + host + ":" + port_text + "/v1";
}

}  // namespace lumivex
