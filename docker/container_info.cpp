#include "docker/container_info.h"

#include "base/text.h"
#include "docker/engine_api.h"

namespace lumivex {

namespace {

constexpr std::string_view kServedModelOption = "--served-model-name";
constexpr std::string_view kServedModelPrefix = "--served-model-name=";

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

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Calls `token(view)` for each run of non-white-space in `text` until it
// returns true; returns whether it did. ASCII text is cut in place; other
// text through the Unicode splitter.
template <typename Visit>
bool for_each_token(std::string_view text, Visit token) {
  if (!is_ascii(text)) {
    for (const std::string& piece : split_unicode_whitespace(text)) {
      if (token(std::string_view(piece))) return true;
    }
    return false;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !is_ascii_space(text[pos])) ++pos;
    if (pos > start && token(text.substr(start, pos - start))) return true;
  }
  return false;
}

// served_model_name, for the reader's own use.
std::optional<std::string> served_model_name_of(const std::vector<std::string>& args) {
  std::optional<std::string> name;
  bool value_next = false;
  auto visit = [&](std::string_view token) {
    if (value_next) {
      // The value without quote and bracket characters around it.
      size_t begin = token.find_first_not_of("]\"");
      if (begin == std::string_view::npos) {
        name = std::string();
      } else {
        size_t end = token.find_last_not_of("]\"");
        name = std::string(token.substr(begin, end - begin + 1));
      }
      return true;
    }
    if (token == kServedModelOption) {
      value_next = true;
      return false;
    }
    if (token.starts_with(kServedModelPrefix)) {
      name = std::string(token.substr(kServedModelPrefix.size()));
      return true;
    }
    return false;
  };
  for (const std::string& arg : args) {
    if (for_each_token(arg, visit)) return name;
  }
  return std::nullopt;
}

// The host ports of Docker's port bindings:
// {"8000/tcp": [{"HostIp": "", "HostPort": "8001"}, ...], ...}: every
// HostPort that reads as a port, in key order; `loopback_only` says whether
// each of them is bound to a loopback address.
std::vector<uint16_t> host_ports(const Json* bindings, bool& loopback_only) {
  std::vector<uint16_t> ports;
  loopback_only = false;
  if (!bindings || !bindings->is_object()) return ports;
  bool every_loopback = true;
  for (const auto& [key, list] : bindings->items()) {
    if (!list.is_array()) continue;
    for (const Json& binding : list) {
      const Json* port = engine_field(binding, "HostPort");
      if (!port || !port->is_string()) continue;
      if (auto number = parse_port(trim_whitespace_view(port->get_ref<const std::string&>()))) {
        ports.push_back(*number);
        const Json* ip = engine_field(binding, "HostIp");
        every_loopback = every_loopback && ip && ip->is_string() &&
                         is_loopback_address(trim_whitespace_view(ip->get_ref<const std::string&>()));
      }
    }
  }
  loopback_only = !ports.empty() && every_loopback;
  return ports;
}

// Docker's mounts: [{"Source": ..., "Destination": ...}, ...].
std::vector<std::pair<std::string, std::string>> mounts_of(const Json* mounts) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!mounts || !mounts->is_array()) return out;
  for (const Json& mount : *mounts) {
    const Json* source = engine_field(mount, "Source");
    const Json* destination = engine_field(mount, "Destination");
    if (source && source->is_string() && destination && destination->is_string()) {
      out.emplace_back(source->get<std::string>(), destination->get<std::string>());
    }
  }
  return out;
}

// A command's arguments: none unless every element is text.
std::vector<std::string> arguments_of(const Json* command) {
  std::vector<std::string> args;
  if (!command || !command->is_array()) return args;
  for (const Json& arg : *command) {
    if (!arg.is_string()) return {};
    args.push_back(arg.get<std::string>());
  }
  return args;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  if (address == "::1") return true;
  // 127.0.0.0/8 in dotted form: "127." and three numbers up to 255.
  if (!address.starts_with("127.")) return false;
  int parts = 2, digits = 0, value = 0;  // "127" is the first part
  for (char c : address.substr(4)) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = value = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      value = value * 10 + (c - '0');
      ++digits;
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && digits > 0;
}

std::optional<std::string> container_name_of(std::string_view docker_name) {
  if (docker_name.empty() || docker_name.front() != '/') return std::nullopt;
  const size_t first = docker_name.find_first_not_of('/');
  return std::string(first == std::string_view::npos ? std::string_view() : docker_name.substr(first));
}

bool is_container_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> served_model_name(const std::vector<std::string>& args) {
  return served_model_name_of(args);
}

std::optional<std::pair<std::string, ContainerInfo>> container_from_inspect(const Json& answer) {
  const Json* name = engine_field(answer, "Name");
  std::optional<std::string> container_name =
      name && name->is_string() ? container_name_of(name->get_ref<const std::string&>()) : std::nullopt;
  if (!container_name) return std::nullopt;
  ContainerInfo info;
  info.name = std::move(*container_name);
  const Json* state = engine_field(answer, "State");
  const Json* running = state ? engine_field(*state, "Running") : nullptr;
  info.running = running && running->is_boolean() && running->get<bool>();
  const Json* config = engine_field(answer, "Config");
  if (config) info.image = engine_text(*config, "Image");
  const Json* host_config = engine_field(answer, "HostConfig");
  info.hostPorts = host_ports(host_config ? engine_field(*host_config, "PortBindings") : nullptr, info.loopbackOnly);
  info.mounts = mounts_of(engine_field(answer, "Mounts"));
  info.servedModelName = served_model_name_of(arguments_of(config ? engine_field(*config, "Cmd") : nullptr));
  std::string id = engine_text(answer, "Id");
  if (!is_container_id(id)) id.clear();
  return std::make_pair(std::move(id), std::move(info));
}

ContainerInfo container_from_list(const Json& entry) {
  ContainerInfo info;
  info.image = engine_text(entry, "Image");
  info.mounts = mounts_of(engine_field(entry, "Mounts"));
  return info;
}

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
  json["servedModelName"] = json_or_null(container.servedModelName);
  return json;
}

}  // namespace lumivex
