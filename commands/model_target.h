// The model folder an operation is about: the rules on folder names, the
// lookup that every operation on one folder starts with (start, plan,
// removal), and which folder a container serves.
//
// Thread-safety: pure functions, except that resolve_model_target copies the
// settings out of the state under its lock; any thread may call them.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "commands/app_state.h"
#include "docker/inventory.h"

namespace lumivex {

// Returns true when `name` can name a folder directly inside the models
// directory: not empty, not "." or "..", no "/", "\", NUL or line feed.
bool is_valid_model_name(const std::string& name);

// The last component of `path`, trailing slashes left out.
std::string last_path_component(std::string path);

// What an operation on one model folder works with: a copy of the server and
// its models directory as one shell word.
struct ModelTarget {
  Server server;
  std::string dir_word;
};

// Looks up the server, checks the folder name and turns the models directory
// into a shell word, in that order; fails with the first error met (the
// lookup's, invalid_arguments "Please select a model first.", or
// not_configured for an empty models directory).
Result<ModelTarget> resolve_model_target(const AppState& state, const std::string& server_id,
                                         const std::string& model);

// Returns the folder a container serves: the last path component of the
// source of its first mount at exactly "/model", or nothing.
std::optional<std::string> model_folder_of(const ContainerInfo& container);

}  // namespace lumivex
