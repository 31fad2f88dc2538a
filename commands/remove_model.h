// remove_model: deletes one model folder, with everything in it, from a
// server's models directory, refusing while the folder is being served.
//
// Thread-safety: any number of calls may run at once; the MLX lock is held
// only for the comparison with the served folder.
#pragma once

#include <string>

#include "commands/app_state.h"
#include "base/result.h"

namespace lumivex {

// Removes {model} from the models directory ({dir} the shell_dir word,
// {model} shell-quoted); prints "Model folder not found." and exits 2 when
// no directory (or link to one) of that name exists. Limit 600 seconds.
inline constexpr const char* REMOVE_FOLDER_SCRIPT =
    R"(d={dir}; [ -d "$d"/{model} ] || { echo 'Model folder not found.'; exit 2; }; rm -rf -- "$d"/{model})";

// Returns REMOVE_FOLDER_SCRIPT for the directory word and the folder name.
std::string remove_folder_script(const std::string& dir_word, const std::string& model);

// Returns "Removed {model}." or the error text.
Result<std::string> remove_model(AppState& state, const std::string& server_id, const std::string& model);

}  // namespace lumivex
