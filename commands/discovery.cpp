#include "commands/discovery.h"

#include <QString>
#include <algorithm>
#include <set>

#include "base/text.h"
#include "commands/endpoint.h"
#include "commands/model_target.h"
#include "docker/engine_api.h"
#include "exec/runner.h"
#include "exec/script_batch.h"

namespace lumivex {

namespace {

std::string lower_case(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size())).toLower().toStdString();
}

bool contains_line(const std::string& text, const std::string& line) {
  for (const std::string& each : text_lines(text)) {
    if (each == line) return true;
  }
  return false;
}

// The container serving `folder`: the last running match when any match
// runs, otherwise the last match.
const ContainerInfo* choose_container(const std::string& folder, const std::vector<ContainerInfo>& containers) {
  const ContainerInfo* choice = nullptr;
  for (const ContainerInfo& container : containers) {
    if (model_folder_of(container) != folder) continue;
    if (choice && choice->running && !container.running) continue;
    choice = &container;
  }
  return choice;
}

void add_mlx_entries(AppState& state, const Server& server, const std::vector<std::string>& folders,
                     DiscoveryRecord& record) {
  std::lock_guard lock(state.mlx_mutex);
  for (const std::string& folder : folders) {
    if (state.mlx.serves(folder)) {
      const uint16_t port = state.mlx.port;
      std::string endpoint = model_endpoint(state, server, port);
      record.running.push_back({folder, "MLX server \xc2\xb7 port " + std::to_string(port), endpoint});
      record.folders.push_back({folder, std::nullopt, true, endpoint});
    } else {
      record.folders.push_back({folder, std::nullopt, false, std::nullopt});
    }
  }
}

void add_docker_entries(AppState& state, const Server& server, const std::vector<std::string>& folders,
                        const Inventory& inventory, const std::optional<std::string>& images,
                        DiscoveryRecord& record) {
  if (!inventory) record.errors.push_back(inventory.failure->message());
  const std::vector<ContainerInfo>& containers = inventory.containers;

  // The forwards of this server follow its running loopback-only
  // containers: opened for new ones (below), closed for those gone.
  if (inventory && !server.is_local()) {
    std::set<uint16_t> forwarded;
    for (const ContainerInfo& container : containers) {
      if (container.running && container.loopbackOnly) forwarded.insert(container.hostPorts.front());
    }
    state.port_forwards.retain(server, forwarded);
  }

  for (const ContainerInfo& container : containers) {
    if (!container.running) continue;
    std::optional<std::string> endpoint = container_endpoint(state, server, container);
    record.running.push_back({container.servedModelName.value_or(container.image),
                              container.image + " \xc2\xb7 container " + container.name, endpoint, container.name});
  }

  for (const std::string& folder : folders) {
    const ContainerInfo* choice = choose_container(folder, containers);
    if (!choice) {
      record.folders.push_back({folder, std::nullopt, false, std::nullopt});
      continue;
    }
    std::optional<std::string> endpoint;
    if (choice->running) endpoint = container_endpoint(state, server, *choice);
    record.folders.push_back({folder, choice->name, choice->running, endpoint});
  }

  if (images) record.images = parse_image_list(*images);
}

}  // namespace

std::string folder_list_script(const std::string& dir_word) {
  std::string script = FOLDER_LIST_SCRIPT;
  return script.replace(script.find("{dir}"), 5, dir_word);
}

Json to_json(const DiscoveryRecord& record) {
  Json folders = Json::array();
  for (const FolderEntry& f : record.folders) {
    folders.push_back(Json{{"name", f.name},
                           {"container", json_or_null(f.container)},
                           {"running", f.running},
                           {"endpoint", json_or_null(f.endpoint)}});
  }
  Json running = Json::array();
  for (const RunningEntry& r : record.running) {
    running.push_back(Json{{"name", r.name},
                           {"source", r.source},
                           {"endpoint", json_or_null(r.endpoint)},
                           {"container", json_or_null(r.container)}});
  }
  return Json{
      {"folders", folders}, {"running", running}, {"images", Json(record.images)}, {"errors", Json(record.errors)}};
}

std::vector<std::string> parse_folder_list(const std::string& output) {
  struct Entry {
    std::string name;
    std::string key;
  };
  std::vector<Entry> entries;
  for (std::string line : text_lines(output)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name = last_path_component(line);
    if (!is_valid_model_name(name) || name == "huggingface") continue;
    entries.push_back({name, lower_case(name)});
  }
  // std::string compares bytes as unsigned char, shorter prefix first.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::string> names;
  for (Entry& entry : entries) {
    if (!names.empty() && names.back() == entry.name) continue;
    names.push_back(std::move(entry.name));
  }
  return names;
}

std::vector<std::string> parse_image_list(const std::string& output) {
  std::vector<std::string> names;
  auto keep = [&](std::string name) {
    if (name.empty() || name.find("<none>") != std::string::npos || name.find(':') == std::string::npos) return;
    names.push_back(std::move(name));
  };
  const std::string_view text = trim_whitespace_view(output);
  if (text.starts_with('[')) {
    const Json images = parse_engine_json(text);
    if (!images.is_discarded() && images.is_array()) {
      for (const Json& image : images) {
        auto tags = image.is_object() ? image.find("RepoTags") : image.end();
        if (!image.is_object() || tags == image.end() || !tags->is_array()) continue;
        for (const Json& tag : *tags) {
          if (tag.is_string()) keep(trim_whitespace(tag.get<std::string>()));
        }
      }
      return names;
    }
  }
  for (const std::string& line : text_lines(output)) keep(trim_whitespace(line));
  return names;
}

Result<DiscoveryRecord> discover_models(AppState& state, const std::string& server_id) {
  Result<Server> found = find_server(state, server_id);
  if (!found) return found.failure();
  const Server& server = *found;
  DiscoveryRecord record;

  // The folder listing, the inventory and the image list do not depend on
  // each other: one run reads them all at once, each part reporting on its
  // own.
  const bool mlx = state.mlx_mode(server);
  // A stopped container's folder is all the record tells of it, and the
  // API's list gives its mounts: only running containers are inspected.
  HeldInventory held(state.known_containers, server.id, /*with_images=*/true, DetailsOf::Running);
  ScriptBatch batch(ScriptBatch::Flow::Concurrent);
  std::optional<size_t> listing_part;
  if (Result<std::string> dir = shell_dir(server.modelsDirectory); !dir) {
    record.errors.push_back(dir.error());
  } else {
    listing_part = batch.size();
    batch.add(folder_list_script(*dir), 30);
  }
  const size_t inventory_part = batch.size();
  if (!mlx) batch.add(held.script(), kInventoryLimitSeconds);
  std::vector<ScriptOutput> outputs;
  if (batch.size() > 0) outputs = run_batch(state.runner(), server, batch);

  std::vector<std::string> folders;
  if (listing_part) {
    const ScriptOutput& listing = outputs[*listing_part];
    // Only the script's own line, with its status, means the directory is
    // missing: a folder may be named "__NO_DIR__".
    if (listing.code == 4 && contains_line(listing.output, "__NO_DIR__")) {
      record.errors.push_back("Model directory not found: " + server.modelsDirectory);
    } else if (listing.code != 0) {
      record.errors.push_back("Failed to discover models: " + trim_whitespace(listing.output));
    } else {
      folders = parse_folder_list(listing.output);
    }
  }

  if (mlx) {
    add_mlx_entries(state, server, folders, record);
  } else {
    const Inventory inventory = held.read(outputs[inventory_part]);
    add_docker_entries(state, server, folders, inventory, images_of(outputs[inventory_part]), record);
  }
  return record;
}

}  // namespace lumivex
