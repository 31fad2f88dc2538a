/*
 * Answers a model's access details and manages its API key for three task commands. Each entry
 * point first resolves the server and model through resolve_model_target. MLX mode answers at
 * once, since the local MLX server has no container or key. Otherwise folder_container reads the
 * server's container inventory, picks the container serving the folder and reads its access label
 * with docker inspect. rotate_model_key then renews the key, removes that container and starts the
 * model again with access "key".
 */
#include "commands/model_access.h"

#include "base/text.h"
#include "commands/command_table.h"
#include "commands/discovery.h"
#include "commands/model_target.h"
#include "commands/endpoint.h"
#include "commands/start_model.h"
#include "docker/inventory.h"
#include "docker/launch_plan.h"
#include "exec/quoting.h"
#include "exec/runner.h"

namespace lumivex {
namespace {

// The folder's container on the server, when one serves it.
struct FolderContainer {
  // Empty when no container in the inventory serves the folder; access is then left empty.
  std::optional<ContainerInfo> container;
  std::string access;  // of the container, from its label
};

// Takes the first container whose model folder matches and ignores later matches. A found
// container is remembered in model_keys under the server id before its label is read.
Result<FolderContainer> folder_container(AppState& state, const Server& server, const std::string& model) {
  Inventory inventory = read_inventory(state.runner(), server, &state.known_containers);
  if (!inventory) return inventory.failure->error();
  FolderContainer found;
  for (const ContainerInfo& container : inventory.containers) {
    if (model_folder_of(container) != model) continue;
    found.container = container;
    break;
  }
  if (!found.container) return found;
  state.model_keys.remember_container(server.id, found.container->name, model);
  // The label name sits inside a single-quoted Go template, and the container name is shell-quoted
  // on its own.
  const std::string script = "docker inspect --format '{{index .Config.Labels \"" + std::string(kAccessLabel) +
                             "\"}}' " + shell_quote(found.container->name);
  ScriptOutput labels = state.runner().run(server, script, 30);
  if (!labels.exited_ok()) return fail("Failed to read the container's access: " + trim_whitespace(labels.output));
  // access_of_label turns the raw inspect output into the access value that callers compare with
  // "key" and "local".
  found.access = access_of_label(labels.output);
  return found;
}

}  // namespace

Result<Json> model_access(AppState& state, const std::string& server_id, const std::string& model) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return target.failure();
  const Server& server = target->server;
  Json answer = Json::object();
  if (state.mlx_mode(server)) {
    // The MLX server listens on this computer's 127.0.0.1 only.
    answer["access"] = "local";
    answer["endpoint"] = model_endpoint(state, server, state.settings().mlx.port);
    answer["keyStored"] = false;
    answer["forwardProblem"] = nullptr;
    return answer;
  }
  Result<FolderContainer> found = folder_container(state, server, model);
  if (!found) return found.failure();
  // An existing container's label wins over the settings, because that label records how the
  // container was made; with no container, model_access_for takes the access from the settings.
  const std::string access = found->container ? found->access : model_access_for(state.settings(), server, model);
  answer["access"] = access;
  const std::optional<std::string> endpoint =
      found->container ? container_endpoint(state, server, *found->container) : std::nullopt;
  answer["endpoint"] = json_or_null(endpoint);
  // Why the forward of a loopback-only container on a remote server does
  // not work, as ssh said it.
  std::string forward_problem;
  // Only a loopback-only container on a remote server needs a port forward; hostPorts.front()
  // requires at least one published port.
  if (found->container && found->container->loopbackOnly && !server.is_local()) {
    forward_problem = state.port_forwards.problem(server, found->container->hostPorts.front());
    // A running container with no endpoint and no ssh message still gets a general reason, so the
    // answer explains the missing endpoint.
    if (found->container->running && !endpoint && forward_problem.empty()) {
      forward_problem = "Lumivex cannot forward a port from this computer to the server.";
    }
  }
  answer["forwardProblem"] = forward_problem.empty() ? Json(nullptr) : Json(forward_problem);
  bool stored = false;
  // keyStored is looked up only for access "key"; for "local" or network access it stays false.
  if (access == "key") {
    std::optional<ModelKey> key = state.model_keys.find(server.id, model);
    stored = key && key->stored;
  }
  answer["keyStored"] = stored;
  return answer;
}

Result<Json> copy_model_key(AppState& state, const std::string& server_id, const std::string& model) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return target.failure();
  SecretOutcome problem;
  // find fills problem when the key store itself fails, which tells a read error apart from a key
  // that is simply not held.
  std::optional<ModelKey> key = state.model_keys.find(target->server.id, model, &problem);
  if (!key) {
    if (!problem.ok()) return fail("The API key of " + model + " could not be read: " + problem.message);
    return fail("No API key is held for " + model + ". Rotate the key to make a new one.");
  }
  // The clipboard hook may be unset; the command then fails and the key goes nowhere.
  if (!state.put_on_clipboard) return fail("There is no clipboard to copy the key to.");
  state.put_on_clipboard(key->key);
  Json answer = Json::object();
  // Only {copied: true} is answered; the key never appears in the result.
  answer["copied"] = true;
  return answer;
}

Result<std::string> rotate_model_key(AppState& state, const std::string& server_id, const std::string& model) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return target.failure();
  const Server& server = target->server;
  if (state.mlx_mode(server)) return fail("The MLX server on this computer has no API key to rotate.");
  Result<FolderContainer> found = folder_container(state, server, model);
  if (!found) return found.failure();
  if (!found->container) return fail(ErrorCode::NotFound, model + " has no container on this server; start it first.");
  // Rotation only remakes containers already served with a key; any other access tells the user to
  // remove the model and start it again.
  if (found->access != "key") {
    return fail(model + " is not served with an API key (its container is " +
                (found->access == "local" ? std::string("for this computer only") : "open to the network") +
                "). Remove it and start it again with the access \"API key\".");
  }
  // The new key is kept first, so a failure later never leaves a container
  // whose key is lost; the container is then made again with it.
  Result<ModelKey> renewed = state.model_keys.renew(server.id, model);
  if (!renewed) return fail(renewed.error());
  // A failed removal ends the rotation here, with the renewed key already kept.
  ScriptOutput removed = state.runner().run(server, docker_remove_script(found->container->name), 60);
  if (!removed.exited_ok()) {
    return fail("Failed to remove container " + found->container->name + ": " + trim_whitespace(removed.output));
  }
  // start_model is given access "key", so the container made again uses the renewed key.
  Result<std::string> started = start_model(state, server.id, model, "key");
  if (!started) return fail("The key was replaced and the old container removed, but the new one did not start: " +
                            started.error());
  return "The API key of " + model + " was replaced; the old key no longer works. " + *started;
}

CommandList access_commands() {
  // All three commands share one argument list: serverId and model, both text.
  const std::vector<ArgSpec> model_args = {{"serverId", ArgType::Text}, {"model", ArgType::Text}};
  CommandList commands;
  commands.push_back({"model_access", model_args, Runs::Task, [](AppState& state, const Json& args) -> CommandResult {
               return model_access(state, args.at("serverId").get<std::string>(), args.at("model").get<std::string>());
             }});
  commands.push_back({"copy_model_key", model_args, Runs::Task, [](AppState& state, const Json& args) -> CommandResult {
               return copy_model_key(state, args.at("serverId").get<std::string>(), args.at("model").get<std::string>());
             }});
  commands.push_back({"rotate_model_key", model_args, Runs::Task, [](AppState& state, const Json& args) -> CommandResult {
               Result<std::string> done =
                   rotate_model_key(state, args.at("serverId").get<std::string>(), args.at("model").get<std::string>());
               if (!done) return done.failure();
               return Json(*done);
             },
             always_changes("a key rotation")});
  return commands;
}

}  // namespace lumivex
