#include "docker/inventory.h"

#include <algorithm>
#include <unordered_map>

#include "base/text_scan.h"

namespace lumivex {

const char* const INVENTORY_SCRIPT =
    "command -v docker >/dev/null 2>&1 || { echo \"__NO_DOCKER__\"; exit 3; }\n"
    "ids=$(docker ps -aq)\n"
    "if [ -n \"$ids\" ]; then docker inspect --format '{{.Name}}|{{.State.Running}}|{{.Config.Image}}|"
    "{{range $p, $c := .HostConfig.PortBindings}}{{range $c}}{{.HostPort}},{{end}}{{end}}|"
    "{{range .Mounts}}{{.Source}}>{{.Destination}};{{end}}|{{json .Config.Cmd}}' $ids; fi\n"
    "echo \"__STATUS__\"\n"
    "docker ps -a --format '{{.Names}}|{{.Status}}'";

namespace {

constexpr std::string_view kStatusMarker = "__STATUS__";
constexpr std::string_view kServedModelOption = "--served-model-name";

// An unsigned 16-bit decimal number with an optional leading "+".
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The command field read as a JSON array of texts; anything else gives no
// arguments.
std::vector<std::string> parse_command(const std::string& field) {
  Json value = Json::parse(trim_unicode_space(field), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return {};
  std::vector<std::string> args;
  for (const Json& element : value) {
    if (!element.is_string()) return {};
    args.push_back(element.get<std::string>());
  }
  return args;
}

std::optional<ContainerInfo> parse_inspect_line(const std::string& line) {
  std::vector<std::string> fields = split_on(line, '|');
  if (fields.size() < 6 || fields[0].empty() || fields[0].front() != '/') return std::nullopt;
  ContainerInfo info;
  info.name = fields[0].substr(fields[0].find_first_not_of('/') == std::string::npos
                                   ? fields[0].size()
                                   : fields[0].find_first_not_of('/'));
  info.running = trim_unicode_space(fields[1]) == "true";
  info.image = fields[2];
  for (const std::string& piece : split_on(fields[3], ',')) {
    if (std::optional<uint16_t> port = parse_port(trim_unicode_space(piece))) info.hostPorts.push_back(*port);
  }
  for (const std::string& piece : split_on(fields[4], ';')) {
    size_t arrow = piece.find('>');
    if (arrow == std::string::npos) continue;
    info.mounts.emplace_back(piece.substr(0, arrow), piece.substr(arrow + 1));
  }
  info.servedModelName = served_model_name(parse_command(fields[5]));
  return info;
}

}  // namespace

Json to_json(const ContainerInfo& container) {
  Json mounts = Json::array();
  for (const auto& [source, destination] : container.mounts) mounts.push_back(Json::array({source, destination}));
  Json json = Json::object();
  json["name"] = container.name;
  json["running"] = container.running;
  json["status"] = container.status;
  json["image"] = container.image;
  json["hostPorts"] = container.hostPorts;
  json["mounts"] = std::move(mounts);
  json["servedModelName"] = container.servedModelName ? Json(*container.servedModelName) : Json(nullptr);
  return json;
}

Result<std::vector<ContainerInfo>> parse_inventory(const std::string& output) {
  if (contains(output, "__NO_DOCKER__")) return fail(kNoDockerMessage);

  std::string_view text = output;
  size_t marker = text.find(kStatusMarker);
  std::string_view inspect = marker == std::string_view::npos ? text : text.substr(0, marker);
  std::string_view status =
      marker == std::string_view::npos ? std::string_view() : text.substr(marker + kStatusMarker.size());

  std::vector<ContainerInfo> containers;
  for (const std::string& line : split_on(inspect, '\n')) {
    if (std::optional<ContainerInfo> info = parse_inspect_line(line)) containers.push_back(std::move(*info));
  }

  // A status line names its container; only the first container of that
  // name (in inspect order) takes it. The index keeps this linear in the
  // number of containers.
  std::unordered_map<std::string_view, size_t> by_name;
  by_name.reserve(containers.size());
  for (size_t i = 0; i < containers.size(); ++i) by_name.emplace(containers[i].name, i);
  for (const std::string& line : split_on(status, '\n')) {
    size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    std::string key = trim_unicode_space(std::string_view(line).substr(0, bar));
    auto match = by_name.find(key);
    if (match != by_name.end()) {
      containers[match->second].status = trim_unicode_space(std::string_view(line).substr(bar + 1));
    }
  }

  std::stable_sort(containers.begin(), containers.end(), [](const ContainerInfo& a, const ContainerInfo& b) {
    if (a.running != b.running) return a.running;
    return a.name < b.name;
  });
  return containers;
}

std::optional<std::string> served_model_name(const std::vector<std::string>& args) {
  std::vector<std::string> tokens;
  for (const std::string& arg : args) {
    for (std::string& token : split_unicode_whitespace(arg)) tokens.push_back(std::move(token));
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token == kServedModelOption) {
      if (i + 1 >= tokens.size()) return std::nullopt;
      const std::string& value = tokens[i + 1];
      size_t begin = value.find_first_not_of("]\"");
      if (begin == std::string::npos) return std::string();
      size_t end = value.find_last_not_of("]\"");
      return value.substr(begin, end - begin + 1);
    }
    if (token.rfind("--served-model-name=", 0) == 0) return token.substr(kServedModelOption.size() + 1);
  }
  return std::nullopt;
}

}  // namespace lumivex
