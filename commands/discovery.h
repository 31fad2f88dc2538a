// Model discovery: which model folders a server's models directory holds,
// which of them are served and where, what is running on the server at all,
// and which Docker images it has. The rules on folder names and on which
// folder a container serves are in commands/model_target.h.
//
// Thread-safety: the pure functions may be called from any thread;
// discover_models copies what it needs out of AppState and may run on any
// number of worker threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "base/json.h"
#include "base/result.h"
#include "docker/inventory.h"

namespace lumivex {

// Lists every directory or symbolic link directly inside the models directory
// ({dir} stands for its shell_dir word), except "huggingface" and dot
// entries, one path a line; prints __NO_DIR__ and exits 4 when the directory
// is missing. Limit 30 seconds.
// Names holding a line feed are left out: the listing is read line by line,
// and such a name could never be selected anyway.
// The shell's own pattern and tests list a readable directory, sparing a
// process start on every opening of the Models view; `find` lists one that
// cannot be read, so that its refusal is told in its own words.
inline constexpr const char* FOLDER_LIST_SCRIPT =
    R"(d={dir}; [ -d "$d" ] || { echo "__NO_DIR__"; exit 4; }
[ -r "$d" ] && [ -x "$d" ] || exec find "$d" -mindepth 1 -maxdepth 1 \( -type d -o -type l \) ! -name huggingface ! -name '.*' ! -name '*
*' -print
set +f
for e in "$d"/*; do
  case ${e##*/} in huggingface|*'
'*) continue ;; esac
  if [ -L "$e" ] || [ -d "$e" ]; then printf '%s\n' "$e"; fi
done)";

// Returns FOLDER_LIST_SCRIPT for the directory word `dir_word`.
std::string folder_list_script(const std::string& dir_word);

// One model folder and how it is served.
struct FolderEntry {
  std::string name;
  std::optional<std::string> container;  // the container chosen for this folder
  bool running = false;
  std::optional<std::string> endpoint;   // the API address (commands/endpoint.h) when served and known
};

// One thing serving right now: a running container or the MLX server.
struct RunningEntry {
  std::string name;
  std::string source;  // for the user: "{image} · container {name}", "MLX server · port {port}"
  std::optional<std::string> endpoint;
  std::optional<std::string> container = {};  // the serving container's name; none for MLX
};

// The answer of discover_models.
struct DiscoveryRecord {
  std::vector<FolderEntry> folders;
  std::vector<RunningEntry> running;
  std::vector<std::string> images;
  std::vector<std::string> errors;
};

// Returns the record as JSON with its keys in the order the page expects.
Json to_json(const DiscoveryRecord& record);

// Returns the folder names of FOLDER_LIST output: last path components, valid
// names only, sorted stably by their lower-case form, exact repeats removed.
std::vector<std::string> parse_folder_list(const std::string& output);

// Returns the "repository:tag" names of an image list (images_of: each
// image's RepoTags from the API's answer, or the CLI's lines), in order,
// without blank lines, lines holding "<none>" and lines without ":".
std::vector<std::string> parse_image_list(const std::string& output);

// Returns the discovery record of the server `server_id`. Fails only when the
// server cannot be found; every other problem goes into `errors`.
Result<DiscoveryRecord> discover_models(AppState& state, const std::string& server_id);

}  // namespace lumivex
