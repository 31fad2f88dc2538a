#include "commands/remove_model.h"

#include "commands/model_target.h"
#include "docker/inventory.h"
#include "base/text.h"
#include "exec/run_error.h"

namespace lumivex {

std::string remove_folder_script(const std::string& dir_word, const std::string& model) {
  // Built piece by piece rather than by replacing placeholders, so that a
  // folder name holding "{dir}" stays exactly what it is.
  const std::string folder = "\"$d\"/" + shell_quote(model);
  return "d=" + dir_word + "; [ -d " + folder + " ] || { echo 'Model folder not found.'; exit 2; }; rm -rf -- " +
         folder;
}

Result<std::string> remove_model(AppState& state, const std::string& server_id, const std::string& model) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return target.failure();
  const Server& server = target->server;
  const std::string& dir = target->dir_word;

  if (state.mlx_mode(server)) {
    std::lock_guard lock(state.mlx_mutex);
    if (state.mlx.serves(model)) return fail(ErrorCode::Busy, "Cannot remove model " + model + " while it is running. Stop it first.");
  } else if (Inventory inventory = read_inventory(state.runner(), server, &state.known_containers);
             !inventory && !inventory.failure->no_docker) {
    // Without the list the folder may be under a running container: keep it.
    return fail(inventory.failure->code, "Cannot check which containers use " + model + ": " + inventory.failure->reason);
  } else {
    // A server without docker has no container that could use the folder.
    for (const ContainerInfo& container : inventory.containers) {
      if (container.running && model_folder_of(container) == model) {
        return fail(ErrorCode::Busy, "Cannot remove model " + model + " while container " + container.name +
                    " is running. Stop the container first.");
      }
    }
  }

  ScriptOutput removed = state.runner().run(server, remove_folder_script(dir, model), 600);
  if (removed.code != 0) {
    // Status 2 is the script's own: the folder is not there.
    return run_error(removed,
                     "Failed to remove model (exit code " + std::to_string(removed.code) +
                         "): " + trim_whitespace(removed.output),
                     removed.code == 2 ? ErrorCode::NotFound : ErrorCode::Failed);
  }
  return "Removed " + model + ".";
}

}  // namespace lumivex
