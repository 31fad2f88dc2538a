#include "commands/model_target.h"

namespace lumivex {

bool is_valid_model_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\n\0", 4)) == std::string::npos;
}

std::string last_path_component(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<ModelTarget> resolve_model_target(const AppState& state, const std::string& server_id,
                                         const std::string& model) {
  Result<Server> found = find_server(state, server_id);
  if (!found) return found.failure();
  if (!is_valid_model_name(model)) return fail(ErrorCode::InvalidArguments, "Please select a model first.");
  Result<std::string> dir = shell_dir(found->modelsDirectory);
  if (!dir) return dir.failure();
  return ModelTarget{*found, *dir};
}

std::optional<std::string> model_folder_of(const ContainerInfo& container) {
  for (const auto& [source, destination] : container.mounts) {
    if (destination == "/model") return last_path_component(source);
  }
  return std::nullopt;
}

}  // namespace lumivex
