/*
 * Plans and prepares model starts. survey_launch takes its server readings in one concurrent
 * batch. plan_model_launch combines them with the settings into a host port, container name,
 * create command, context size, warnings and a possible refusal. plan_model returns that plan as
 * JSON. pull_image streams a docker pull into a PullTicket on state.pulls, and pull_progress lists
 * what those tickets posted for one server.
 */
#include "commands/model_launch.h"

#include "base/text.h"
#include "commands/estimate_fit.h"
#include "docker/container_plan.h"
#include "docker/launch_plan.h"
#include "docker/pull_board.h"
#include "exec/run_error.h"
#include "exec/script_batch.h"
#include "exec/shell_words.h"

namespace lumivex {

LaunchSurvey survey_launch(AppState& state, const ModelTarget& target, const std::string& model) {
  const VllmSettings vllm = launch_settings_for(state.settings(), target.server.id, model);
  // Three readings that do not depend on each other, taken at once.
  HeldInventory held(state.known_containers, target.server.id);
  ScriptBatch batch(ScriptBatch::Flow::Concurrent);
  batch.add(held.script(), kInventoryLimitSeconds);
  batch.add(LISTENING_PORTS_SCRIPT, 15);
  batch.add(launch_check_script(target.dir_word, model, vllm.image), 30);
  // The context is sized only when nothing sets it.
  Result<std::vector<std::string>> words = split_shell_words(vllm.extraArgs);
  // If the extra arguments cannot be split, size_context is false and no sizing is attempted.
  const bool size_context = words && !launch_option_value(*words, {"--max-model-len"});
  if (size_context) add_fit_reads(batch, target, model);
  const std::vector<ScriptOutput> outputs = run_batch(state.runner(), target.server, batch);
  LaunchSurvey survey;
  survey.inventory = held.read(outputs[0]);
  survey.listening = parse_listening_ports(outputs[1].output);
  survey.check = parse_launch_check(outputs[2].output);
  // A fit is computed only when both fit reads came back; otherwise survey.fit stays empty.
  if (size_context && outputs.size() >= 5) survey.fit = fit_from_reads(vllm, model, outputs[3], outputs[4]);
  return survey;
}

Result<ModelLaunchPlan> plan_model_launch(AppState& state, const ModelTarget& target, const std::string& model,
                                          const LaunchSurvey& survey, const std::string& access) {
  const std::vector<ContainerInfo>& containers = survey.inventory.containers;
  const Server& server = target.server;
  const Settings settings = state.settings();
  const VllmSettings vllm = launch_settings_for(settings, server.id, model);
  bool own_args = false;
  bool trust = false;
  for (const ModelLaunchSettings& entry : settings.modelSettings) {
    if (entry.serverId == server.id && entry.model == model) {
      // own_args is true only when the folder's entry sets its own extraArgs. This picks the label
      // used in messages about the arguments.
      own_args = entry.extraArgs.has_value();
      trust = entry.trustRemoteCode.value_or(false);
      break;
    }
  }

  Result<uint16_t> port = pick_host_port(vllm.portRangeStart, vllm.portRangeEnd, survey.listening, containers);
  if (!port) return port.failure();

  LaunchRequest request;
  request.dir_word = target.dir_word;
  request.name = container_name_for(model, containers);
  request.port = *port;
  request.model = model;
  request.vllm = vllm;
  request.args_label = own_args ? model_args_label(model) : kGlobalArgsLabel;
  request.trust_remote_code = trust;
  std::vector<std::string> fit_warnings;
  std::string context_note;
  // A present but failed fit result produces a warning and leaves max_model_len unset.
  if (survey.fit && !*survey.fit) {
    fit_warnings.push_back("The context was not sized for the GPUs (" + survey.fit->error() +
                           "); vLLM uses the model's own.");
  } else if (survey.fit) {
    const FitEstimate& fit = **survey.fit;
    // The bar is the smaller of kSmallestUsefulContext and the model's own context. If, say, the
    // model's context were 2048 and below that constant, a fit of 2048 would be enough to set
    // --max-model-len.
    const uint64_t smallest =
        fit.model_context ? std::min(kSmallestUsefulContext, *fit.model_context) : kSmallestUsefulContext;
    if (fit.context_that_fits >= smallest) {
      request.max_model_len = fit.context_that_fits;
      // The note says the whole context fits only when the fitted size reaches the model's own
      // context; otherwise it gives the fitted size and how to override it.
      context_note = fit.model_context && fit.context_that_fits >= *fit.model_context
                         ? "--max-model-len " + std::to_string(fit.context_that_fits) +
                               ": the model's whole context fits on the chosen GPUs."
                         : "--max-model-len " + std::to_string(fit.context_that_fits) +
                               ": the context that fits in the GPUs' memory" +
                               (fit.model_context ? " (the model's own is " + std::to_string(*fit.model_context) + ")"
                                                  : std::string()) +
                               ". Set --max-model-len in the arguments to choose another.";
    } else {
      fit_warnings.push_back("The estimate finds no room for the KV cache on the chosen GPUs; vLLM is left to choose "
                             "the context and may refuse to start.");
    }
    // What the estimate says a start would run into.
    for (const std::string& note : fit.notes) {
      // Only estimate notes containing one of these phrases become warnings; other notes are
      // dropped.
      if (contains(note, "do not fit") || contains(note, "refuse") || contains(note, "are chosen") ||
          contains(note, "missing")) {
        fit_warnings.push_back(note);
      }
    }
  }
  // An empty access means the settings choose; a caller-supplied access, such as a rotation's
  // "key", overrides them.
  request.access = access.empty() ? model_access_for(settings, server, model) : access;
  Result<CreateCommand> created = container_create_command(request);
  if (!created) return created.failure();

  ModelLaunchPlan plan;
  plan.container = request.name;
  plan.port = *port;
  plan.command = created->command;
  plan.warnings = created->warnings;
  plan.image = trim_whitespace(vllm.image);
  // Read back from the command's own words, so it reflects either the sized value or a value the
  // user's arguments set.
  plan.context = requested_max_model_len(created->words);
  // Uses the sizing note when sizing set the length, else a note that the arguments set it, else
  // empty, which plan_model turns into null.
  plan.context_note = request.max_model_len ? context_note
                      : plan.context        ? "--max-model-len " + std::to_string(*plan.context) +
                                           ": set by the launch arguments."
                                            : std::string();
  for (std::string& warning : fit_warnings) plan.warnings.push_back(std::move(warning));
  plan.custom_code = survey.check.custom_code;
  if (trust) {
    plan.warnings.push_back("This start passes --trust-remote-code: vLLM runs Python code from the model folder.");
  } else if (survey.check.custom_code && !launch_flag_set(created->words, "--trust-remote-code")) {
    plan.warnings.push_back(
        "config.json names custom code (auto_map): vLLM loads it only with --trust-remote-code, which runs Python "
        "code from the model folder. Allow it in this folder's launch settings only if you trust where the folder "
        "came from.");
  }
  plan.access = request.access;
  if (plan.access == "open") {
    plan.warnings.push_back("Open to the network: anyone who can reach " +
                            (server.is_local() ? std::string("this computer") : trim_whitespace(server.hostname)) +
                            " can use this model, with no key.");
  }

  const LaunchCheck& check = survey.check;
  // A missing folder takes precedence over a context refusal; only one refusal is kept.
  if (!check.folder_found) {
    plan.refusal = "Model folder not found: " + model;
  } else if (auto too_long = context_refusal(requested_max_model_len(created->words), check.context)) {
    plan.refusal = *too_long;
  }
  // The image is reported missing only when the folder was found.
  if (check.folder_found && !check.image_present) {
    plan.image_missing = true;
    plan.warnings.push_back("The image " + plan.image + " is not on this server yet; a start pulls it first.");
  }
  // Only the first container serving the folder is named.
  for (const ContainerInfo& container : containers) {
    if (model_folder_of(container) == model) {
      plan.warnings.push_back("Container " + container.name +
                              " already serves this folder; a start uses it instead of creating a new one.");
      break;
    }
  }
  return plan;
}

Result<Json> plan_model(AppState& state, const std::string& server_id, const std::string& model) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return target.failure();
  if (state.mlx_mode(target->server)) return fail("This computer serves models with MLX; there is no container to plan.");
  const LaunchSurvey survey = survey_launch(state, *target, model);
  // Without an inventory there is no plan; the inventory's error is returned as is.
  if (!survey.inventory) return survey.inventory.failure->error();
  Result<ModelLaunchPlan> plan = plan_model_launch(state, *target, model, survey);
  if (!plan) return plan.failure();
  Json warnings = Json::array();
  // A refusal is put first among the warnings; the JSON has no separate refusal field.
  if (plan->refusal) warnings.push_back(*plan->refusal);
  for (const std::string& warning : plan->warnings) warnings.push_back(warning);
  Json answer = Json::object();
  answer["container"] = plan->container;
  answer["port"] = plan->port;
  answer["command"] = plan->command;
  answer["warnings"] = std::move(warnings);
  answer["maxModelLen"] = json_or_null(plan->context);
  answer["contextNote"] = plan->context_note.empty() ? Json(nullptr) : Json(plan->context_note);
  answer["customCode"] = plan->custom_code;
  answer["access"] = plan->access;
  return answer;
}

Status pull_image(AppState& state, const Server& server, const std::string& image) {
  // The ticket lives for the whole pull. Each streamed chunk is fed to the reader, and its running
  // progress is posted, which pull_progress then reads from state.pulls.
  PullTicket ticket(state.pulls, server.id, image);
  PullProgressReader reader(image);
  ScriptOutput pulled = state.runner().run_streaming(server, image_pull_script(image), kImagePullLimitSeconds,
                                                     [&](const std::string& chunk) {
                                                       reader.feed(chunk);
                                                       ticket.post(reader.progress());
                                                     });
  if (pulled.exited_ok()) return ok_status();
  std::string text = clean_pull_output(pulled.output);
  // When cleaning leaves no text, the exit code becomes the message.
  if (text.empty()) text = "docker pull ended with exit code " + std::to_string(pulled.code) + ".";
  return run_error(pulled, "Failed to pull image " + image + ": " + text, ErrorCode::DockerRefused);
}

Result<Json> pull_progress(AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  Json pulls = Json::array();
  // Lists only the pulls posted under this server's id, as resolved by find_server.
  for (const PullProgress& progress : state.pulls.on_server(server->id)) {
    Json entry = Json::object();
    entry["image"] = progress.image;
    entry["layersDone"] = progress.layers_done;
    entry["layersTotal"] = progress.layers_total;
    entry["bytesDone"] = progress.bytes_done;
    entry["bytesTotal"] = progress.bytes_total;
    entry["status"] = progress.last_line;
    pulls.push_back(std::move(entry));
  }
  return pulls;
}

}  // namespace lumivex
