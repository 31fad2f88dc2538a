/*
 * Converts between the settings records and JSON. parse_json_text parses text and refuses any key
 * repeated within one object. settings_from_json walks the tree with small readers, each returning
 * a Fault that names the first bad key by its dotted place, such as "servers[1].port".
 * settings_to_json and settings_file_text write the record back and leave out keys that hold their
 * unset value. Absent optional keys take the struct defaults or default_vllm_settings and
 * default_mlx_settings.
 */
#include "settings/settings_json.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/uuid.h"

namespace lumivex {
namespace {

// Reading stops at the first fault; the fault is a short text naming its place.
using Fault = std::optional<std::string>;

// Builds the place a fault names: path "" with key "vllm" gives "vllm"; path "servers[0]" with key
// "port" gives "servers[0].port".
std::string place(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key is a fault only when required. Otherwise *out keeps its value, which for a Server
// field is the struct default.
Fault read_text(const Json& object, const std::string& path, const char* key, bool required, std::string* out) {
  const Json* value = member(object, key);
  if (!value) return required ? Fault(place(path, key) + " is missing.") : Fault();
  if (!value->is_string()) return place(path, key) + " must be a text.";
  *out = value->get<std::string>();
  return {};
}

Fault read_port(const Json& object, const std::string& path, const char* key, bool required, uint16_t* out) {
  const Json* value = member(object, key);
  if (!value) return required ? Fault(place(path, key) + " is missing.") : Fault();
  // Accepts only non-negative integers up to 65535; -1, 1.5, "80" and 70000 all fail. 0 passes
  // here, and validate_settings refuses it for a remote server.
  if (!value->is_number_unsigned() || value->get<uint64_t>() > 65535) {
    return place(path, key) + " must be an integer from 0 to 65535.";
  }
  *out = uint16_t(value->get<uint64_t>());
  return {};
}

Fault read_uuid(const Json& value, const std::string& where, std::string* out) {
  if (!value.is_string()) return where + " must be a text.";
  // Stores what normalize_uuid returns, not the text as written.
  std::optional<std::string> id = normalize_uuid(value.get<std::string>());
  if (!id) return where + " is not a UUID.";
  *out = *id;
  return {};
}

Fault read_server(const Json& value, const std::string& path, Server* out) {
  if (!value.is_object()) return path + " must be an object.";
  const Json* id = member(value, "id");
  // The id is looked up here because read_uuid takes a value, not the object, and so cannot report
  // a missing key itself.
  if (!id) return place(path, "id") + " is missing.";
  if (Fault f = read_uuid(*id, place(path, "id"), &out->id)) return f;
  if (Fault f = read_text(value, path, "name", true, &out->name)) return f;
  if (Fault f = read_text(value, path, "kind", true, &out->kind)) return f;
  // Any kind other than "local" or "remote" stops reading before the optional fields.
  if (out->kind != "local" && out->kind != "remote") return place(path, "kind") + " must be \"local\" or \"remote\".";
  if (Fault f = read_text(value, path, "hostname", false, &out->hostname)) return f;
  // When port is absent, the Server default of 22 stays.
  if (Fault f = read_port(value, path, "port", false, &out->port)) return f;
  if (Fault f = read_text(value, path, "username", false, &out->username)) return f;
  if (Fault f = read_text(value, path, "sshKeyPath", false, &out->sshKeyPath)) return f;
  if (Fault f = read_text(value, path, "modelsDirectory", false, &out->modelsDirectory)) return f;
  return {};
}

Fault read_vllm(const Json& value, VllmSettings* out) {
  if (!value.is_object()) return "vllm must be an object.";
  // Every key inside a vllm object is required. A missing vllm object keeps the defaults that
  // read_settings set first.
  if (Fault f = read_text(value, "vllm", "image", true, &out->image)) return f;
  if (Fault f = read_text(value, "vllm", "extraArgs", true, &out->extraArgs)) return f;
  if (Fault f = read_port(value, "vllm", "portRangeStart", true, &out->portRangeStart)) return f;
  if (Fault f = read_port(value, "vllm", "portRangeEnd", true, &out->portRangeEnd)) return f;
  if (Fault f = read_text(value, "vllm", "gpus", true, &out->gpus)) return f;
  return {};
}

Fault read_mlx(const Json& value, MlxSettings* out) {
  if (!value.is_object()) return "mlx must be an object.";
  if (Fault f = read_text(value, "mlx", "pythonPath", true, &out->pythonPath)) return f;
  if (Fault f = read_port(value, "mlx", "port", true, &out->port)) return f;
  return {};
}

// A text or null; null (or a missing key) leaves `out` empty.
Fault read_optional_text(const Json& object, const std::string& path, const char* key,
                         std::optional<std::string>* out) {
  const Json* value = member(object, key);
  if (!value || value->is_null()) return {};
  if (!value->is_string()) return place(path, key) + " must be a text or null.";
  *out = value->get<std::string>();
  return {};
}

Fault read_model_settings(const Json& value, const std::string& path, ModelLaunchSettings* out) {
  if (!value.is_object()) return path + " must be an object.";
  const Json* id = member(value, "serverId");
  if (!id) return place(path, "serverId") + " is missing.";
  if (Fault f = read_uuid(*id, place(path, "serverId"), &out->serverId)) return f;
  if (Fault f = read_text(value, path, "model", true, &out->model)) return f;
  if (Fault f = read_optional_text(value, path, "extraArgs", &out->extraArgs)) return f;
  if (Fault f = read_optional_text(value, path, "gpus", &out->gpus)) return f;
  // trustRemoteCode stays absent for a missing key or null, and anything other than a boolean is
  // refused.
  if (const Json* trust = member(value, "trustRemoteCode"); trust && !trust->is_null()) {
    if (!trust->is_boolean()) return place(path, "trustRemoteCode") + " must be true, false or null.";
    out->trustRemoteCode = trust->get<bool>();
  }
  if (Fault f = read_optional_text(value, path, "access", &out->access)) return f;
  // The access text is checked after reading, so "Key" or "" is refused.
  if (out->access && !is_model_access(*out->access)) {
    return place(path, "access") + " must be \"key\", \"local\" or \"open\".";
  }
  return {};
}

Fault read_settings(const Json& value, Settings* out) {
  if (!value.is_object()) return "the settings must be an object.";
  const Json* servers = member(value, "servers");
  if (!servers) return "servers is missing.";
  if (!servers->is_array()) return "servers must be a list.";
  for (size_t i = 0; i < servers->size(); ++i) {
    Server server;
    // A server fault stops reading at once. settings_from_json then returns only the failure, so
    // the servers already pushed are dropped.
    if (Fault f = read_server((*servers)[i], "servers[" + std::to_string(i) + "]", &server)) return f;
    out->servers.push_back(std::move(server));
  }
  // selectedServerId may be absent or null, and it is not checked against the servers here.
  if (const Json* selected = member(value, "selectedServerId"); selected && !selected->is_null()) {
    std::string id;
    if (Fault f = read_uuid(*selected, "selectedServerId", &id)) return f;
    out->selectedServerId = id;
  }
  // Defaults are set first, so an absent vllm or mlx key yields default values while a present one
  // must supply every field.
  out->vllm = default_vllm_settings();
  if (const Json* vllm = member(value, "vllm")) {
    if (Fault f = read_vllm(*vllm, &out->vllm)) return f;
  }
  out->mlx = default_mlx_settings();
  if (const Json* mlx = member(value, "mlx")) {
    if (Fault f = read_mlx(*mlx, &out->mlx)) return f;
  }
  if (const Json* models = member(value, "modelSettings"); models && !models->is_null()) {
    if (!models->is_array()) return "modelSettings must be a list.";
    for (size_t i = 0; i < models->size(); ++i) {
      ModelLaunchSettings entry;
      if (Fault f = read_model_settings((*models)[i], "modelSettings[" + std::to_string(i) + "]", &entry)) return f;
      out->modelSettings.push_back(std::move(entry));
    }
  }
  // Unlike the other optional keys, null is refused here; only true or false is accepted.
  if (const Json* reuse = member(value, "reuseSshConnections")) {
    if (!reuse->is_boolean()) return "reuseSshConnections must be true or false.";
    out->reuseSshConnections = reuse->get<bool>();
  }
  if (const Json* hub = member(value, "hubEndpoint"); hub && !hub->is_null()) {
    if (!hub->is_string()) return "hubEndpoint must be a text.";
    std::optional<std::string> endpoint = normalize_hub_endpoint(hub->get<std::string>());
    if (!endpoint) return "hubEndpoint must be an http or https address such as https://huggingface.co.";
    out->hubEndpoint = *endpoint;
  }
  return {};
}

}  // namespace

Result<Settings> settings_from_json(const Json& value) {
  Settings settings;
  if (Fault f = read_settings(value, &settings)) return fail(*f);
  return settings;
}

Result<Json> parse_json_text(const std::string& text) {
  // The parser's callback sees every key as it is read; a key repeated in
  // one object is remembered and makes the text invalid.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  // Each opened object pushes a fresh key set and each close pops it, so one key in sibling or
  // nested objects is allowed. The callback always returns true, so parsing never stops early.
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::key:
        // Key events occur only inside an object, so back() is the innermost open one. Only the
        // first repeated key is kept for the message.
        if (!open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
          repeated = parsed.get<std::string>();
        }
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  Json value;
  try {
    // Comments in the text are refused, and parse errors arrive as exceptions caught below.
    value = Json::parse(text, watch, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (size_t end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != std::string::npos) {
      what = what.substr(end + 2);
    }
    return fail("not valid JSON: " + what);
  }
  // The repeat check runs only after a successful parse, so a syntax error is reported ahead of a
  // repeated key.
  if (repeated) return fail("the key \"" + *repeated + "\" is given twice.");
  return value;
}

Result<Settings> parse_settings_text(const std::string& text) {
  Result<Json> value = parse_json_text(text);
  // A parse failure is passed on unchanged, and the text is never read as settings.
  if (!value) return value.failure();
  return settings_from_json(*value);
}

Json server_to_json(const Server& server) {
  Json j = Json::object();
  j["id"] = server.id;
  j["name"] = server.name;
  j["kind"] = server.kind;
  j["hostname"] = server.hostname;
  // Every Server field is written, empty ones included, so each server object carries the same
  // keys.
  j["port"] = server.port;
  j["username"] = server.username;
  j["sshKeyPath"] = server.sshKeyPath;
  j["modelsDirectory"] = server.modelsDirectory;
  return j;
}

Json settings_to_json(const Settings& settings) {
  Json servers = Json::array();
  for (const Server& server : settings.servers) servers.push_back(server_to_json(server));
  Json vllm = Json::object();
  vllm["image"] = settings.vllm.image;
  vllm["extraArgs"] = settings.vllm.extraArgs;
  vllm["portRangeStart"] = settings.vllm.portRangeStart;
  vllm["portRangeEnd"] = settings.vllm.portRangeEnd;
  vllm["gpus"] = settings.vllm.gpus;
  Json mlx = Json::object();
  mlx["pythonPath"] = settings.mlx.pythonPath;
  mlx["port"] = settings.mlx.port;
  Json j = Json::object();
  j["servers"] = std::move(servers);
  // selectedServerId is always written, through json_or_null, unlike modelSettings and the keys
  // after it.
  j["selectedServerId"] = json_or_null(settings.selectedServerId);
  j["vllm"] = std::move(vllm);
  j["mlx"] = std::move(mlx);
  // Written only when there is something to say, so that a file without
  // per-model settings keeps exactly the form it always had.
  if (!settings.modelSettings.empty()) {
    Json models = Json::array();
    for (const ModelLaunchSettings& entry : settings.modelSettings) {
      Json m = Json::object();
      m["serverId"] = entry.serverId;
      m["model"] = entry.model;
      // extraArgs and gpus are always written for each entry; on reading, null counts the same as
      // a missing key.
      m["extraArgs"] = json_or_null(entry.extraArgs);
      m["gpus"] = json_or_null(entry.gpus);
      // Written only when chosen, so entries of earlier files read and
      // write back unchanged.
      if (entry.trustRemoteCode) m["trustRemoteCode"] = *entry.trustRemoteCode;
      if (entry.access) m["access"] = *entry.access;
      models.push_back(std::move(m));
    }
    j["modelSettings"] = std::move(models);
  }
  // Written only when off, after every other key, so that a file written
  // without the key comes back byte for byte.
  if (!settings.reuseSshConnections) j["reuseSshConnections"] = false;
  if (!settings.hubEndpoint.empty()) j["hubEndpoint"] = settings.hubEndpoint;
  return j;
}

Json platform_info_to_json(const PlatformInfo& info) {
  Json j = Json::object();
  j["os"] = info.os;
  j["configPath"] = info.configPath;
  j["localUsesMlx"] = info.localUsesMlx;
  j["localUsesWsl"] = info.localUsesWsl;
  return j;
}

// Indents by two spaces and keeps non-ASCII characters as UTF-8 instead of escaping them.
std::string settings_file_text(const Settings& settings) {
  // Texts come from JSON or the page and are valid UTF-8; should one not be,
  // the writer substitutes U+FFFD rather than failing halfway.
  return settings_to_json(settings).dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace lumivex
