// Layer settings/ (above base/): the settings records, their JSON form, the
// settings file and the platform facts.
//
// The settings records: the managed servers, the selection, and the settings
// for new vLLM containers and the local MLX server. Plain value types; copy
// them freely. The JSON form, defaults, checks and the settings file are in
// settings_json.h and settings_store.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// The public Hugging Face Hub, used when Settings::hubEndpoint is empty.
inline constexpr const char* kPublicHubEndpoint = "https://huggingface.co";

// The Hub address downloads use: `settings.hubEndpoint`, or the public Hub.
inline std::string hub_endpoint(const Settings& settings) {
  return settings.hubEndpoint.empty() ? std::string(kPublicHubEndpoint) : settings.hubEndpoint;
}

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
