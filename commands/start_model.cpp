#include "commands/start_model.h"

#include <optional>
#include <set>

#include "base/text.h"
#include "commands/model_target.h"
#include "commands/endpoint.h"
#include "commands/mlx_server.h"
#include "commands/model_launch.h"
#include "docker/container_action.h"
#include "docker/container_plan.h"
#include "docker/vllm_log.h"
#include "docker/inventory.h"
#include "exec/run_error.h"
#include "exec/script_batch.h"

namespace lumivex {

namespace {

// The key a new container of `model` gets: the one kept for the folder, so
// clients keep working after the container is made again, else a new one.
Result<ModelKey> key_for_start(AppState& state, const std::string& server_id, const std::string& model) {
  SecretOutcome problem;
  if (std::optional<ModelKey> held = state.model_keys.find(server_id, model, &problem)) return *held;
  if (!problem.ok() && problem.problem != SecretProblem::NoKeychain) {
    return fail("The API key could not be read: " + problem.message);
  }
  return state.model_keys.renew(server_id, model);
}

}  // namespace

std::string docker_start_script(const std::string& name) {
  return container_action_script(ContainerVerb::Start, name);
}

std::string docker_remove_script(const std::string& name) {
  return container_action_script(ContainerVerb::ForceRemove, name);
}

std::string docker_refusal_hint(const std::string& docker_text) {
  const LogDiagnosis why = diagnose_vllm_log(docker_text);
  if (why.kind.empty() || why.kind == "port-taken" || !why.hint) return "";
  return " " + *why.hint;
}

// Whether Docker's refusal to start a container says its host port is taken.
bool port_was_taken(const std::string& docker_text) {
  return contains(docker_text, "port is already allocated") || contains(docker_text, "address already in use") ||
         contains(docker_text, "Address already in use");
}

std::string start_failure_hint(const std::string& docker_text, uint16_t port) {
  if (port_was_taken(docker_text)) {
    return " Port " + std::to_string(port) +
           " was taken after it was chosen; the new container was removed, so starting again picks another port.";
  }
  return " The new container was removed, so nothing is left behind.";
}

namespace {

// Plans the container of `model` from `survey`, pulls its image when it is
// missing, creates and starts it. `lost_port` is set to the planned host port
// when the start failed because that port was taken meanwhile.
Result<std::string> create_and_start(AppState& state, const ModelTarget& target, const std::string& model,
                                     LaunchSurvey survey, const std::string& access,
                                     std::optional<uint16_t>* lost_port) {
  const Server& server = target.server;
  Result<ModelLaunchPlan> plan = plan_model_launch(state, target, model, survey, access);
  if (!plan) return plan.failure();
  if (plan->refusal) return fail(*plan->refusal);

  if (plan->image_missing) {
    // The pull is a step of its own, with a limit of hours. It may take long
    // enough for names and ports to change, so the plan is made again after it.
    if (Status pulled = pull_image(state, server, plan->image); !pulled) return pulled.failure();
    survey = survey_launch(state, target, model);
    if (!survey.inventory) return survey.inventory.failure->error();
    plan = plan_model_launch(state, target, model, survey, access);
    if (!plan) return plan.failure();
    if (plan->refusal) return fail(*plan->refusal);
  }

  std::vector<ScriptOutput> outputs;
  if (plan->access == "key") {
    // The key goes to the create on its standard input and from there into a
    // file only docker reads; create and start are two runs, since a joined
    // run gives its parts no input.
    Result<ModelKey> key = key_for_start(state, server.id, model);
    if (!key) return fail(key.error());
    outputs.push_back(state.runner().run_with_input(server, plan->command, "VLLM_API_KEY=" + key->key + "\n", 300));
    if (outputs[0].code == 0) outputs.push_back(state.runner().run(server, docker_start_script(plan->container), 60));
  } else {
    // Create and start in one run; the start runs only when the create
    // succeeded. A run cut short during the start still tells that the create
    // had finished.
    ScriptBatch launch(ScriptBatch::Flow::UntilFailure);
    launch.add(plan->command, 300);
    launch.add(docker_start_script(plan->container), 60);
    outputs = run_batch(state.runner(), server, launch);
  }
  const ScriptOutput& created = outputs[0];
  if (created.code != 0) return run_error(created, "Failed to create model container: " + trim_whitespace(created.output), ErrorCode::DockerRefused);
  state.model_keys.remember_container(server.id, plan->container, model);
  const ScriptOutput& started = outputs[1];
  if (started.code != 0) {
    // A container that was created but cannot start would fail again on every
    // later start of the folder: remove it.
    state.runner().run(server, docker_remove_script(plan->container), 60);
    const std::string text = trim_whitespace(started.output);
    if (port_was_taken(text)) *lost_port = plan->port;
    const bool ends_sentence = !text.empty() && (text.back() == '.' || text.back() == '!');
    return run_error(started,
                     "Failed to start model container: " + text + (ends_sentence ? "" : ".") +
                         start_failure_hint(text, plan->port) + docker_refusal_hint(text),
                     ErrorCode::DockerRefused);
  }

  const std::string port_text = std::to_string(plan->port);
  const std::optional<std::string> endpoint =
      published_endpoint(state, server, plan->port, /*loopback=*/plan->access == "local");
  return "Starting container " + plan->container + " on port " + port_text +
         ". vLLM can take a few minutes to load; the API will be at " +
         (endpoint ? *endpoint : model_endpoint(state, server, plan->port) + " on the server itself");
}

}  // namespace

Result<std::string> start_model(AppState& state, const std::string& server_id, const std::string& model,
                                const std::string& access) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return target.failure();
  const Server& server = target->server;

  if (state.mlx_mode(server)) return start_mlx_server(state, server, model);

  // Nothing is created for a server whose containers cannot be read: the
  // model may already be served there.
  LaunchSurvey survey = survey_launch(state, *target, model);
  if (!survey.inventory) return survey.inventory.failure->error();
  for (const ContainerInfo& container : survey.inventory.containers) {
    if (model_folder_of(container) != model) continue;
    ContainerInfo started_container = container;
    started_container.running = true;
    const std::optional<std::string> endpoint = container_endpoint(state, server, started_container);
    const std::string address = endpoint ? " at " + *endpoint : "";
    if (container.running) return model + " is already running in container " + container.name + address + ".";
    ScriptOutput started = state.runner().run(server, docker_start_script(container.name), 60);
    if (started.code != 0) {
      const std::string text = trim_whitespace(started.output);
      return run_error(started, "Failed to start container: " + text + docker_refusal_hint(text),
                       ErrorCode::DockerRefused);
    }
    return "Started container " + container.name + address + ".";
  }

  // The port a plan picks is free when it is read, but another program (or
  // another start) can take it before the container binds it. The container
  // is then removed, and the start is planned again, which picks another
  // port; a few such losses in a row are reported as they are.
  // A port lost once is not picked again: what holds it may not listen (a
  // connection's own end), so the survey would find it free again.
  constexpr int kAttempts = 3;
  std::set<uint16_t> lost;
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      survey = survey_launch(state, *target, model);
      if (!survey.inventory) return survey.inventory.failure->error();
      survey.listening.insert(lost.begin(), lost.end());
    }
    std::optional<uint16_t> lost_port;
    Result<std::string> started = create_and_start(state, *target, model, survey, access, &lost_port);
    if (started || !lost_port || attempt == kAttempts) return started;
    lost.insert(*lost_port);
  }
}

}  // namespace lumivex
