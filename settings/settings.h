// Layer settings/ (above base/): the settings records, their JSON form, the
// settings file and the platform facts.
//
// The settings records: the managed servers, the selection, and the settings
// for new vLLM containers and the local MLX server. Plain value types; copy
// them freely, with their defaults and checks (settings.cpp). The JSON form
// and the settings file are in settings_json.h and settings_store.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumivex {

// One managed machine: this computer ("local") or one reached over SSH ("remote").
struct Server {
  std::string id;  // UUID, always hyphenated lower-case
  std::string name;
  std::string kind;  // "local" or "remote"
  std::string hostname;
  uint16_t port = 22;
  std::string username;
  std::string sshKeyPath;
  std::string modelsDirectory;

  bool is_local() const { return kind == "local"; }
  bool operator==(const Server&) const = default;
};

// How new vLLM containers are made.
struct VllmSettings {
  std::string image;
  std::string extraArgs;
  uint16_t portRangeStart = 0;
  uint16_t portRangeEnd = 0;
  std::string gpus;
  bool operator==(const VllmSettings&) const = default;
};

// How the local MLX server is run.
struct MlxSettings {
  std::string pythonPath;
  uint16_t port = 0;
  bool operator==(const MlxSettings&) const = default;
};

// How one model folder of one server is launched where it differs from the
// global vLLM settings: a value that is absent means the global one.
struct ModelLaunchSettings {
  std::string serverId;  // UUID, hyphenated lower-case
  std::string model;     // folder name inside the server's models directory
  std::optional<std::string> extraArgs;
  std::optional<std::string> gpus;
  // Whether a start passes --trust-remote-code, which lets vLLM run code
  // from the model folder (config.json's auto_map). Absent: not passed.
  std::optional<bool> trustRemoteCode;
  // Who may reach the model's API once it is served: "key" (an API key),
  // "local" (only this computer) or "open" (anyone who reaches the server).
  // Absent: the default of model_access_for.
  std::optional<std::string> access;
  bool operator==(const ModelLaunchSettings&) const = default;
};

// The whole settings record, as stored in servers.json.
struct Settings {
  std::vector<Server> servers;
  std::optional<std::string> selectedServerId;  // UUID, hyphenated lower-case
  VllmSettings vllm;
  MlxSettings mlx;
  std::vector<ModelLaunchSettings> modelSettings;  // written only when not empty
  // Whether runs on a remote server share one SSH connection. Stored only
  // when off, so files of earlier versions read and write back unchanged.
  bool reuseSshConnections = true;
  // The Hugging Face Hub's address for model downloads ("https://host[:port]"
  // with an optional path, no trailing slash); empty means the public Hub.
  // Stored as the top-level "hubEndpoint" only when not empty.
  std::string hubEndpoint;
  bool operator==(const Settings&) const = default;
};

// The launch settings that apply to `model` on the server `server_id`: the
// global vLLM settings with the first matching per-model entry's values
// (those that are set) in place of extraArgs and gpus.
VllmSettings launch_settings_for(const Settings& settings, const std::string& server_id, const std::string& model);

// The access a new container of `model` on `server` gets: the per-model
// entry's access when it has one, else "local" for this computer and "key"
// for a remote server.
std::string model_access_for(const Settings& settings, const Server& server, const std::string& model);

// Whether `access` is one of "key", "local", "open".
bool is_model_access(const std::string& access);

// The public Hugging Face Hub, used when Settings::hubEndpoint is empty.
inline constexpr const char* kPublicHubEndpoint = "https://huggingface.co";

// The Hub address downloads use: `settings.hubEndpoint`, or the public Hub.
inline std::string hub_endpoint(const Settings& settings) {
  return settings.hubEndpoint.empty() ? std::string(kPublicHubEndpoint) : settings.hubEndpoint;
}

// The defaults, the checks applied before a save and the normalisation of the
// selection: pure functions of their arguments (default_settings and
// new_uuid_v4 only draw a fresh random id), callable from any thread.

// The vLLM and MLX settings used when a record has none.
VllmSettings default_vllm_settings();
MlxSettings default_mlx_settings();

// The settings of a first start: one local server "This Computer" with a
// fresh random (version 4) id, selected, and the default vLLM and MLX settings.
Settings default_settings();

// A Hub address as it is stored: "http://" or "https://", a host name, IPv4
// or bracketed IPv6 address, an optional port and an optional path of
// unreserved URL characters, any trailing "/" removed; "" for the public Hub
// (given in any of those spellings). nullopt when the text is no such
// address (user info, a query, white space, quotes or control characters are
// refused: the address reaches curl on the servers).
std::optional<std::string> normalize_hub_endpoint(const std::string& text);

// A fresh random version 4 UUID, hyphenated lower-case.
std::string new_uuid_v4();

// Success, or the first failed check as the text the page shows:
// "{label}: {message}" for a server ("Server" labels a server with an empty
// name), "Port range is invalid." for the vLLM port range. The error is
// InvalidField, its field the key's JSON Pointer in the record
// ("/servers/1/hostname", "/vllm/portRangeStart").
Status validate_settings(const Settings& settings);

// The settings with a selection that names an existing server: kept when a
// server has that id, else the first server's id, else none.
Settings normalize_selection(Settings settings);

// What the native side tells the page about the host (never stored).
struct PlatformInfo {
  std::string os;          // "linux", "macos"
  std::string configPath;  // settings folder joined with "servers.json"
  bool localUsesMlx = false;
  bool localUsesWsl = false;
};

// The current settings of a running application and the folder they are
// stored in. The record is behind a lock held only to copy it out or replace
// it whole, so a reader always sees either the old or the new record.
class SettingsHolder {
 public:
  SettingsHolder(std::string config_dir, Settings settings)
      : config_dir(std::move(config_dir)), settings_(std::move(settings)) {}
  SettingsHolder(const SettingsHolder&) = delete;
  SettingsHolder& operator=(const SettingsHolder&) = delete;

  const std::string config_dir;

  // A copy of the current settings.
  Settings settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
  }
  // Replaces the current settings whole.
  void replace_settings(Settings next) {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(next);
  }

 private:
  mutable std::mutex settings_mutex_;
  Settings settings_;
};

}  // namespace lumivex
