#include "docker/inventory.h"

#include <algorithm>

#include "base/text.h"
#include "docker/engine_api.h"
#include "exec/run_error.h"

namespace lumivex {

namespace {

constexpr std::string_view kStatusMarker = "__STATUS__";
constexpr std::string_view kNoDockerMarker = "__NO_DOCKER__";
constexpr std::string_view kListedMarker = "__LISTED__";
constexpr std::string_view kImagesMarker = "__IMAGES__ ";

// Where the line that reads exactly `marker` starts, or npos.
size_t find_marker_line(std::string_view text, std::string_view marker) {
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const bool starts_line = at == 0 || text[at - 1] == '\n';
    size_t end = at + marker.size();
    if (end < text.size() && text[end] == '\r') ++end;
    if (starts_line && (end == text.size() || text[end] == '\n')) return at;
  }
  return std::string_view::npos;
}

// Where the first line that starts with "__IMAGES__ " starts, or npos.
size_t images_line(std::string_view text) {
  size_t found = std::string_view::npos;
  for_each_line(text, [&](std::string_view line) {
    if (found == std::string_view::npos && line.starts_with(kImagesMarker)) found = size_t(line.data() - text.data());
  });
  return found;
}

// One container as the list names it, with its image and mounts when the
// API's list gave them and they were asked for.
struct Listed {
  std::string id;
  std::string state;
  std::string name;
  std::string status;
  std::optional<ContainerInfo> bare;
};

// The "id state name|status" lines of `docker ps`.
std::vector<Listed> listed_from_lines(std::string_view text) {
  std::vector<Listed> listed;
  for_each_line(text, [&](std::string_view line) {
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    const size_t bar = second == std::string_view::npos ? second : line.find('|', second + 1);
    if (bar == std::string_view::npos || !is_container_id(line.substr(0, first))) return;
    listed.push_back({std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)),
                      std::string(line.substr(second + 1, bar - second - 1)),
                      std::string(trim_whitespace_view(line.substr(bar + 1))), std::nullopt});
  });
  return listed;
}

// The API's list of containers: a JSON array of objects with Id, Names,
// State and Status, and with `bare` also Image and Mounts. Anything else in
// it is passed over.
std::vector<Listed> listed_from_api(std::string_view text, bool bare) {
  std::vector<Listed> listed;
  const Json value = parse_engine_json(text);
  if (value.is_discarded() || !value.is_array()) return listed;
  for (const Json& entry : value) {
    Listed item{engine_text(entry, "Id"), engine_text(entry, "State"), std::string(), engine_text(entry, "Status"), std::nullopt};
    const Json* names = engine_field(entry, "Names");
    if (!is_container_id(item.id) || !names || !names->is_array() || names->empty() || !(*names)[0].is_string()) {
      continue;
    }
    std::optional<std::string> name = container_name_of((*names)[0].get_ref<const std::string&>());
    if (!name) continue;
    item.name = std::move(*name);
    if (bare) item.bare = container_from_list(entry);
    listed.push_back(std::move(item));
  }
  return listed;
}

// Docker's running flag from its state word ("running", "paused" and
// "restarting" are running); without a state word, from the status text.
bool running_from(const Listed& item) {
  if (item.state.empty()) return item.status.starts_with("Up ");
  return item.state == "running" || item.state == "paused" || item.state == "restarting";
}

}  // namespace

Result<ParsedInventory> parse_inventory_with(std::string_view output, const ContainerDetails* known,
                                             DetailsOf needed) {
  if (find_marker_line(output, kNoDockerMarker) != std::string_view::npos) return fail(ErrorCode::NoDocker, kNoDockerMessage);

  size_t marker = find_marker_line(output, kStatusMarker);
  std::string_view inspect = marker == std::string_view::npos ? output : output.substr(0, marker);
  std::string_view status =
      marker == std::string_view::npos ? std::string_view() : output.substr(marker + kStatusMarker.size());

  std::vector<ContainerInfo> containers;
  std::vector<std::string> ids;
  // Only a JSON object can be a container's inspect answer; Docker's
  // warnings and errors (merged into the output) and the API's status lines
  // are passed over without parsing.
  for_each_line(inspect, [&](std::string_view line) {
    const std::string_view text = trim_whitespace_view(line);
    if (!text.starts_with('{')) return;
    if (auto read = container_from_inspect(parse_engine_json(text))) {
      ids.push_back(std::move(read->first));
      containers.push_back(std::move(read->second));
    }
  });

  // With a list of what exists, the list decides which containers there are
  // and their names, states and statuses; the details come from this run's
  // inspect or from `known`. A listed container with neither (removed while
  // it was inspected) is left out.
  size_t listed_at = std::string_view::npos;
  for_each_line(status, [&](std::string_view line) {
    if (listed_at == std::string_view::npos && line.starts_with(kListedMarker)) {
      listed_at = size_t(line.data() - status.data());
    }
  });
  if (listed_at != std::string_view::npos) {
    std::string_view rest = status.substr(listed_at);
    rest = rest.substr(0, images_line(rest));
    const size_t line_end = rest.find('\n');
    const std::string_view kind = trim_whitespace_view(rest.substr(kListedMarker.size(), line_end - kListedMarker.size()));
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    // The API's answer is one line; anything after it is not part of it.
    const std::vector<Listed> listed = kind == "api"
                                           ? listed_from_api(rest.substr(0, rest.find('\n')), needed == DetailsOf::Running)
                                           : listed_from_lines(rest);
    std::unordered_map<std::string_view, size_t> inspected;
    for (size_t i = 0; i < containers.size(); ++i) {
      if (!ids[i].empty()) inspected.emplace(ids[i], i);
    }
    std::vector<ContainerInfo> chosen;
    std::vector<std::string> chosen_ids;
    for (const Listed& item : listed) {
      const ContainerInfo* details = nullptr;
      if (auto found = inspected.find(item.id); found != inspected.end()) {
        details = &containers[found->second];
      } else if (known) {
        if (auto cached = known->find(item.id); cached != known->end()) details = &cached->second;
      }
      // Where only running containers were inspected, one without details
      // (stopped, or started between the two lists) is read from the list,
      // and has no id, so that it is not held as if inspected.
      if (!details && !item.bare) continue;
      ContainerInfo merged = details ? *details : *item.bare;
      merged.name = item.name;
      merged.running = running_from(item);
      merged.status = item.status;
      chosen.push_back(std::move(merged));
      chosen_ids.push_back(details ? item.id : std::string());
    }
    containers = std::move(chosen);
    ids = std::move(chosen_ids);
  } else {
    // A status line names its container; only the first container of that
    // name (in inspect order) takes it. The index keeps this linear in the
    // number of containers.
    std::unordered_map<std::string_view, size_t> by_name;
    by_name.reserve(containers.size());
    for (size_t i = 0; i < containers.size(); ++i) by_name.emplace(containers[i].name, i);
    for_each_line(status, [&](std::string_view line) {
      size_t bar = line.find('|');
      if (bar == std::string_view::npos) return;
      auto match = by_name.find(trim_whitespace_view(line.substr(0, bar)));
      if (match != by_name.end()) containers[match->second].status.assign(trim_whitespace_view(line.substr(bar + 1)));
    });
  }

  // Running containers first, then by name; equal keys keep list order.
  // Indices are sorted, and each record moved once into its place.
  std::vector<uint32_t> order(containers.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (containers[a].running != containers[b].running) return containers[a].running;
    return containers[a].name < containers[b].name;
  });
  ParsedInventory parsed;
  parsed.containers.reserve(containers.size());
  parsed.ids.reserve(containers.size());
  for (uint32_t i : order) {
    parsed.containers.push_back(std::move(containers[i]));
    parsed.ids.push_back(std::move(ids[i]));
  }
  return parsed;
}

std::optional<std::string> images_of(const ScriptOutput& run) {
  const std::string_view output = run.output;
  const size_t marker = find_marker_line(output, kStatusMarker);
  if (run.end != RunEnd::Exited || marker == std::string_view::npos) return std::nullopt;
  const std::string_view after = output.substr(marker);
  const size_t at = images_line(after);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = after.substr(at + kImagesMarker.size());
  const size_t line_end = rest.find('\n');
  if (trim_whitespace_view(rest.substr(0, line_end)) != "0") return std::nullopt;
  return std::string(line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1));
}

Result<std::vector<ContainerInfo>> parse_inventory(std::string_view output) {
  Result<ParsedInventory> parsed = parse_inventory_with(output, nullptr, DetailsOf::All);
  if (!parsed) return parsed.failure();
  return std::move(parsed->containers);
}

std::string InventoryFailure::message() const {
  if (no_docker) return kNoDockerMessage;
  return "Failed to discover containers: " + reason;
}

Inventory inventory_from_run(const ScriptOutput& run, const ContainerDetails* known, DetailsOf needed) {
  Inventory inventory;
  if (find_marker_line(run.output, kNoDockerMarker) != std::string_view::npos) {
    inventory.failure = InventoryFailure{true, kNoDockerMessage, ErrorCode::NoDocker};
    return inventory;
  }
  if (run.exited_ok() && find_marker_line(run.output, kStatusMarker) != std::string_view::npos) {
    Result<ParsedInventory> parsed = parse_inventory_with(run.output, known, needed);
    if (parsed) {
      inventory.containers = std::move(parsed->containers);
      inventory.ids = std::move(parsed->ids);
      return inventory;
    }
  }
  // Docker's message, or the shell's, ssh's or the runner's; without any, the
  // way the run ended. When the listing failed after the marker, its message
  // is what follows the marker.
  std::string_view said = run.output;
  if (size_t marker = find_marker_line(said, kStatusMarker); marker != std::string_view::npos) {
    std::string_view after = said.substr(marker + kStatusMarker.size());
    if (!trim_whitespace_view(after).empty()) said = after;
  }
  std::string reason = trim_whitespace(said);
  if (reason.empty()) {
    switch (run.end) {
      case RunEnd::Exited: reason = "the inventory script ended with exit status " + std::to_string(run.code); break;
      case RunEnd::Signalled: reason = "the inventory script was killed"; break;
      case RunEnd::TimedOut: reason = "the inventory script timed out"; break;
      case RunEnd::FailedToStart: reason = "the inventory script could not be started"; break;
      case RunEnd::IoError: reason = "the inventory script's output could not be read"; break;
      case RunEnd::OutputTooLarge: reason = "the inventory script printed too much"; break;
    }
  }
  // Output that exited 0 and did not read is not Docker refusing.
  const ErrorCode code = run.exited_ok() ? ErrorCode::Failed : run_error_code(run, ErrorCode::DockerRefused);
  inventory.failure = InventoryFailure{false, std::move(reason), code};
  return inventory;
}

}  // namespace lumivex
