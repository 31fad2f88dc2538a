/*
 * Holds the defaults, checks and lookups over the settings records. default_settings builds a
 * first-start record from the vLLM and MLX defaults and a fresh id. validate_settings stops at the
 * first bad field. launch_settings_for and model_access_for consult only the first per-model entry
 * that matches a server and model. normalize_hub_endpoint turns a typed Hub address into its
 * stored form, or refuses it.
 */
#include "settings/settings.h"

#include <QUuid>

#include <cctype>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace lumivex {
namespace {

// Allowed in a plain host name: ASCII letters and digits, ".", "-" and "_". The unsigned char cast
// keeps isalnum's argument in range for bytes above 127.
bool hub_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// Path characters are letters, digits and "/-._~%", so "?", "#", quotes and white space make the
// whole address invalid.
bool hub_path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/-._~%").find(c) != std::string_view::npos;
}

// Host and user names reach ssh's command line: no option-like start, no
// "@" (it would change the user), no white space.
bool allowed_ssh_word(const std::string& text) {
  // An empty word passes, so a remote server may have no user name.
  if (!text.empty() && text.front() == '-') return false;
  for (size_t pos = 0; pos < text.size();) {
    // Steps through whole decoded characters, advancing pos by each one's length, and tests each
    // character's value rather than single bytes.
    const CodePoint c = decode_utf8_at(text, pos);
    if (c.value == '@' || is_white_space(c.value)) return false;
    pos += c.length;
  }
  return true;
}

}  // namespace

VllmSettings default_vllm_settings() {
  VllmSettings vllm;
  vllm.image = "vllm/vllm-openai:cu130-nightly";
  vllm.extraArgs =
      "--tensor-parallel-size 1 --gpu-memory-utilization 0.70 --max-num-seqs 3 --max-num-batched-tokens 4096 "
      "--kv-cache-dtype fp8 --enable-prefix-caching";
  vllm.portRangeStart = 8000;
  vllm.portRangeEnd = 8100;
  vllm.gpus = "all";
  return vllm;
}

MlxSettings default_mlx_settings() {
  MlxSettings mlx;
  mlx.pythonPath = "~/mlx-env/bin/python";
  mlx.port = 8080;
  return mlx;
}

std::optional<std::string> normalize_hub_endpoint(const std::string& text) {
  std::string_view rest(text);
  std::string scheme;
  for (const char* prefix : {"https://", "http://"}) {
    if (rest.substr(0, std::strlen(prefix)) == prefix) {
      scheme = prefix;
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  if (scheme.empty()) return std::nullopt;
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets. Only hex digits, ":" and "." may appear inside them,
  // and a port may follow only after ":".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    // Refuses "[]", which has nothing between the brackets.
    if (host.size() < 3) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || host.front() == '-' || host.front() == '.') return std::nullopt;
    for (char c : host) {
      if (!hub_host_char(c)) return std::nullopt;
    }
  }
  // At most five digits reach stoul, so the conversion cannot overflow. "0" and anything above
  // 65535 are then refused.
  if (port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (!port.empty() && (std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)) {
    return std::nullopt;
  }
  for (char c : path) {
    if (!hub_path_char(c)) return std::nullopt;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string endpoint = scheme;
  for (char c : host) endpoint += char(std::tolower(static_cast<unsigned char>(c)));
  if (!port.empty()) endpoint += ":" + std::string(port);
  endpoint += path;
  // Both the bare public Hub and the same address with an explicit port 443 are stored as "",
  // which hub_endpoint maps back to kPublicHubEndpoint.
  if (endpoint == kPublicHubEndpoint || endpoint == std::string(kPublicHubEndpoint) + ":443") return std::string();
  return endpoint;
}

// QUuid::createUuid gives a random version 4 UUID; WithoutBraces and toLower produce the
// hyphenated lower-case form the records use.
std::string new_uuid_v4() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

Settings default_settings() {
  Server local;
  // Each call draws a new id, so two default records compare unequal.
  local.id = new_uuid_v4();
  local.name = "This Computer";
  local.kind = "local";
  local.hostname = "";
  local.port = 22;
  local.modelsDirectory = "~/models";
  Settings settings;
  settings.servers.push_back(local);
  settings.selectedServerId = local.id;
  settings.vllm = default_vllm_settings();
  settings.mlx = default_mlx_settings();
  return settings;
}

Status validate_settings(const Settings& settings) {
  for (size_t i = 0; i < settings.servers.size(); ++i) {
    const Server& server = settings.servers[i];
    const std::string label = server.name.empty() ? "Server" : server.name;
    auto refuse = [&](const char* key, const std::string& message) {
      return Status(fail(ErrorCode::InvalidField, label + ": " + message, "/servers/" + std::to_string(i) + "/" + key));
    };
    if (is_blank(server.name)) return refuse("name", "Name cannot be empty.");
    // A local server is checked only for a name. The hostname, port and SSH word rules apply only
    // to remote servers.
    if (server.is_local()) continue;
    if (is_blank(server.hostname)) return refuse("hostname", "Hostname cannot be empty.");
    if (server.port == 0) return refuse("port", "SSH port must be between 1 and 65535.");
    if (!allowed_ssh_word(server.hostname)) return refuse("hostname", "Hostname contains characters that are not allowed.");
    if (!allowed_ssh_word(server.username)) return refuse("username", "Username contains characters that are not allowed.");
  }
  // Only the start is range-checked against the end: start 0 fails, and so do start 8100 with end
  // 8000. Start equal to end passes.
  if (settings.vllm.portRangeStart < 1 || settings.vllm.portRangeStart > settings.vllm.portRangeEnd) {
    return fail(ErrorCode::InvalidField, "Port range is invalid.", "/vllm/portRangeStart");
  }
  return ok_status();
}

VllmSettings launch_settings_for(const Settings& settings, const std::string& server_id, const std::string& model) {
  VllmSettings vllm = settings.vllm;
  for (const ModelLaunchSettings& entry : settings.modelSettings) {
    // Only the first entry for this server and model counts. A later duplicate is never read, even
    // when the first entry leaves both values unset.
    if (entry.serverId != server_id || entry.model != model) continue;
    if (entry.extraArgs) vllm.extraArgs = *entry.extraArgs;
    if (entry.gpus) vllm.gpus = *entry.gpus;
    break;
  }
  return vllm;
}

bool is_model_access(const std::string& access) { return access == "key" || access == "local" || access == "open"; }

std::string model_access_for(const Settings& settings, const Server& server, const std::string& model) {
  for (const ModelLaunchSettings& entry : settings.modelSettings) {
    if (entry.serverId != server.id || entry.model != model) continue;
    if (entry.access) return *entry.access;
    // A matching entry without an access value ends the search, and the default for the server's
    // kind applies.
    break;
  }
  return server.is_local() ? "local" : "key";
}

// Takes the record by value and returns the adjusted copy. A selection naming a removed server
// moves to the first server, or to none when the list is empty.
Settings normalize_selection(Settings settings) {
  bool known = false;
  if (settings.selectedServerId) {
    for (const Server& server : settings.servers) known = known || server.id == *settings.selectedServerId;
  }
  if (!known) {
    settings.selectedServerId =
        settings.servers.empty() ? std::nullopt : std::optional<std::string>(settings.servers.front().id);
  }
  return settings;
}

}  // namespace lumivex
