#include "commands/app_state.h"

#include "base/uuid.h"

namespace lumivex {

AppState::AppState(std::string config_dir, PlatformInfo platform_info, Settings settings, Runner* injected)
    : SettingsHolder(std::move(config_dir), std::move(settings)),
      platform(std::move(platform_info)),
      plain_runner_(injected ? nullptr : std::make_unique<ShellRunner>()),
      ssh_connections(injected ? *injected : *plain_runner_),
      own_runner_(injected ? nullptr : std::make_unique<ShellRunner>(kDefaultOutputCap, &ssh_connections)),
      runner_(injected ? injected : own_runner_.get()),
      ssh_addresses(*runner_),
      port_forwards(injected ? SshForwards::Launch() : SshForwards::spawn_ssh()) {
  ssh_connections.set_reuse(this->settings().reuseSshConnections);
}

Result<Server> find_server(const AppState& state, const std::string& server_id) {
  std::optional<std::string> id = normalize_uuid(server_id);
  if (!id) return fail(ErrorCode::InvalidArguments, "Invalid server id.");
  // The copy is taken under the settings lock; the walk works on the copy, so
  // the lock is never held longer than the copy takes.
  Settings settings = state.settings();
  for (const Server& server : settings.servers) {
    if (server.id == *id) return server;
  }
  return fail(ErrorCode::NotFound, "Server not found. Add one in Settings.");
}

}  // namespace lumivex
