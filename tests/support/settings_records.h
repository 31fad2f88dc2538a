// Settings records that several tests start from.
#pragma once

#include <string>

#include "settings/settings_json.h"

namespace lumivex::testing_support {

// The id of the remote server of one_remote_settings.
inline constexpr const char* kRemoteServerId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Settings with one remote server named `name` (gpu.example, user ai), selected,
// and the default vLLM and MLX settings.
inline Settings one_remote_settings(const std::string& name) {
  Settings s;
  s.servers.push_back(Server{kRemoteServerId, name, "remote", "gpu.example", 22, "ai", "", "/srv/models"});
  s.selectedServerId = kRemoteServerId;
  s.vllm = default_vllm_settings();
  s.mlx = default_mlx_settings();
  return s;
}

}  // namespace lumivex::testing_support
