// AppState: the one shared state every command reaches.
//
// Thread-safety: config_dir and platform never change after construction and
// need no synchronisation. The settings are behind a lock that is held only to
// copy them out or to replace them whole, so a reader always sees either the
// old or the new record. The MLX slot is guarded by mlx_mutex, which the MLX
// operations may hold across waits; the exit hook only ever tries it.
#pragma once

#include <mutex>
#include <string>

#include "app/result.h"
#include "mlx/mlx_state.h"
#include "settings/settings.h"

namespace lumivex {

struct AppState {
  AppState(std::string config_dir, PlatformInfo platform, Settings settings)
      : config_dir(std::move(config_dir)), platform(std::move(platform)), settings_(std::move(settings)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::string config_dir;
  const PlatformInfo platform;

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

  // True when a local server serves models with MLX on this host.
  bool mlx_mode(const Server& server) const { return server.is_local() && platform.localUsesMlx; }

  std::mutex mlx_mutex;
  MlxServerState mlx;

 private:
  mutable std::mutex settings_mutex_;
  Settings settings_;
};

// Looks up a server by its id text and returns a copy of it. The id may be in
// any standard textual UUID form. Errors: "Invalid server id." when the text
// is not a UUID; "Server not found. Add one in Settings." when no server has it.
Result<Server> find_server(const AppState& state, const std::string& server_id);

// Parses any standard textual UUID form (hyphenated, 32 plain hex digits,
// braces, "urn:uuid:" prefix, either case) into the hyphenated lower-case form.
std::optional<std::string> normalize_uuid(const std::string& text);

}  // namespace lumivex
