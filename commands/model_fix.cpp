/*
 * Carries out the remedy that a failed container's log proposes. It finds the container serving
 * the folder, requires its status to be Failed with a fix, writes a non-Docker fix into the
 * folder's own launch settings, removes the container and starts the folder again through
 * start_model. Settings are saved before the removal, so the new start reads them. If the removal
 * or the start fails, the saved settings stay as they are.
 */
#include "commands/model_fix.h"

#include "base/text.h"
#include "commands/model_target.h"
#include "commands/model_status.h"
#include "commands/start_model.h"
#include "docker/inventory.h"
#include "docker/launch_plan.h"
#include "exec/run_error.h"
#include "exec/runner.h"
#include "exec/shell_words.h"
#include "settings/settings_store.h"

namespace lumivex {

Result<std::string> apply_model_fix(AppState& state, const std::string& server_id, const std::string& model) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return target.failure();
  const Server& server = target->server;
  // MLX mode has no containers, so it stops here before any inventory is read.
  if (state.mlx_mode(server)) return fail("This computer serves models with MLX; there is no container to change.");

  Inventory inventory = read_inventory(state.runner(), server, &state.known_containers);
  if (!inventory) return inventory.failure->error();
  std::string container;
  // The first container whose folder matches is taken; later matches are ignored.
  for (const ContainerInfo& info : inventory.containers) {
    if (model_folder_of(info) == model) {
      container = info.name;
      break;
    }
  }
  if (container.empty()) return fail(ErrorCode::NotFound, "No container serves " + model + ".");

  Result<ModelStatus> status = container_status(state, server, container);
  if (!status) return status.failure();
  if (status->state != ModelState::Failed) return fail(model + " did not fail.");
  if (!status->fix) {
    return fail("The failure of " + model + " has no change to apply" +
                (status->hint ? ": " + *status->hint : std::string(".")));
  }
  const LogFix& fix = *status->fix;

  // The folder's own entry gets the change: running the folder's code is its
  // own choice (trustRemoteCode); another option goes into the arguments that
  // apply now, word by word. Its GPU choice stays. A Docker option is one the
  // plan adds itself (--ipc=host for parallel workers): the settings stay, and
  // the container is made anew.
  if (!fix.docker) {
    // Edits a copy of the settings; nothing is kept until save_settings succeeds.
    Settings next = state.settings();
    ModelLaunchSettings* entry = nullptr;
    // There is no break, so if several entries match, the last one is edited.
    for (ModelLaunchSettings& e : next.modelSettings) {
      if (e.serverId == server.id && e.model == model) entry = &e;
    }
    if (!entry) {
      ModelLaunchSettings added;
      added.serverId = server.id;
      added.model = model;
      next.modelSettings.push_back(std::move(added));
      // entry points into next.modelSettings; this stays valid only because nothing more is added
      // to the vector.
      entry = &next.modelSettings.back();
    }
    if (fix.option == "--trust-remote-code") {
      entry->trustRemoteCode = true;
    } else {
      // The option is merged into the arguments launch_settings_for resolves for this folder from
      // the edited copy. If they cannot be split into words, the command fails before anything is
      // saved.
      Result<std::vector<std::string>> words =
          split_shell_words(launch_settings_for(next, server.id, model).extraArgs);
      if (!words) return fail(ErrorCode::InvalidField, model_args_label(model) + ": " + words.error());
      entry->extraArgs = join_shell_words(with_option(*words, fix.option, fix.value));
    }
    // Checked before saving, so a fix that produces invalid arguments leaves the stored settings
    // untouched.
    if (Status checked = check_launch_arguments(next); !checked) return checked.failure();
    Result<Settings> stored = save_settings(state, std::move(next));
    if (!stored) return stored.failure();
  }

  // Runs with a 60-second limit. A non-zero exit stops here, with the settings already saved and
  // the container still present.
  ScriptOutput removed = state.runner().run(server, docker_remove_script(container), 60);
  if (removed.code != 0) {
    return run_error(removed, "Failed to remove container " + container + ": " + trim_whitespace(removed.output),
                     ErrorCode::DockerRefused);
  }
  Result<std::string> started = start_model(state, server_id, model);
  // The message names what changed and is put in front of the start's result or its error message,
  // so a failed start still reports the change.
  const std::string changed = fix.docker ? "Recreated " + container + " with " + fix.text() + ". "
                                         : "Set " + fix.text() + " for " + model + ". ";
  if (!started) {
    Error error = started.failure();
    error.message = changed + error.message;
    return error;
  }
  return changed + *started;
}

}  // namespace lumivex
