// Layer commands/ (above mlx/), the core: the shared state, the command table,
// every command and the exit hook. Only app/ (window, bridge, start-up) is
// above it.
//
// AppState: the one shared state every command reaches, and through it the
// runner every command runs its scripts with (its own ShellRunner unless a
// test passes a fake), the SSH connection registry with the "reuse SSH
// connections" setting, and the resolved SSH addresses. Every script, this
// computer's own ssh commands included (ssh -G, master control), goes
// through that runner or, for master control of a state with its own
// runner, through a plain ShellRunner of the state.
//
// Thread-safety: config_dir and platform never change after construction and
// need no synchronisation; nor does the runner, which must outlive the state
// and may be called from any thread. The connection registry and the address
// cache are thread-safe. The settings are behind a lock that is
// held only to copy them out or to replace them whole, so a reader always sees
// either the old or the new record. The MLX slot is guarded by mlx_mutex, which the MLX
// operations may hold across waits; the exit hook only ever tries it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/hub_token_keeper.h"
#include "commands/model_keys.h"
#include "commands/watch_sessions.h"
#include "docker/held_inventory.h"
#include "docker/pull_board.h"
#include "docker/serving_book.h"
#include "exec/runner.h"
#include "exec/shell_runner.h"
#include "exec/ssh_address.h"
#include "exec/ssh_forward.h"
#include "exec/ssh_master.h"
#include "mlx/mlx_state.h"
#include "settings/settings.h"

namespace lumivex {

struct AppState : SettingsHolder {
  // A state with its own ShellRunner, whose remote runs share connections
  // through ssh_connections as the settings' reuseSshConnections says.
  AppState(std::string config_dir, PlatformInfo platform, Settings settings)
      : AppState(std::move(config_dir), std::move(platform), std::move(settings), nullptr) {}
  // A state whose every script runs with `runner` (tests pass a fake).
  AppState(std::string config_dir, PlatformInfo platform, Settings settings, Runner& runner)
      : AppState(std::move(config_dir), std::move(platform), std::move(settings), &runner) {}

  const PlatformInfo platform;

 private:
  // This computer's own ssh commands when the state has its own runner.
  std::unique_ptr<ShellRunner> plain_runner_;

 public:
  // The SSH control masters of this state's remote runs and the reuse
  // setting (see exec/ssh_master.h); saving settings updates both.
  SshMasters ssh_connections;

 private:
  std::unique_ptr<ShellRunner> own_runner_;
  Runner* const runner_;
  AppState(std::string config_dir, PlatformInfo platform, Settings settings, Runner* injected);

 public:
  // The runner for every script a command runs.
  Runner& runner() const { return *runner_; }

  // True when a local server serves models with MLX on this host.
  bool mlx_mode(const Server& server) const { return server.is_local() && platform.localUsesMlx; }

  std::mutex mlx_mutex;
  MlxServerState mlx;

  // Where each remote server's host really is after the user's ssh
  // configuration; cleared whenever settings are saved. Thread-safe; a
  // cache, so const commands may fill it.
  mutable SshAddressCache ssh_addresses;
  // Which containers each server had at its last inventory (a hint that
  // lets the next inventory start inspecting them at once). A cache, so
  // const commands may update it.
  mutable KnownContainers known_containers;
  // The image pulls in progress, for the page to follow (see pull_board.h).
  PullBoard pulls;
  // The serving figures of watched model containers between readings. A
  // cache, so const commands may update it.
  mutable ServingBook serving;
  // The port forwards to models that listen on a remote server's loopback
  // address only (see commands/endpoint.h); none for a state whose scripts
  // run through a runner it was given. Thread-safe; opened by const
  // commands that find such a model running.
  mutable SshForwards port_forwards;
  // The API keys of served models (keychain, and what this session holds).
  // A cache in front of the keychain, so const commands may read it.
  mutable ModelKeys model_keys;
  // The Hugging Face token (keychain, or memory without one).
  mutable HubTokenKeeper hub_token;
  // Puts a text on the system clipboard; set by the window before the first
  // command, empty without one. What it is given never goes to the page.
  std::function<void(const std::string&)> put_on_clipboard;
  // Hands the page an event named `name` with a JSON payload, from any
  // thread, in the order of the calls; set by the window before the first
  // command, empty without one (then events go nowhere). For what a command
  // learns while it runs (a streamed answer's text); never for secrets.
  std::function<void(const std::string& name, const Json& payload)> push_event;
  // The reading sessions of watched servers (see commands/watch_sessions.h).
  // Last, so that their threads end before anything they read goes.
  mutable WatchSessions watch_sessions;
};

// At application exit: ends a still-recorded MLX server without waiting for
// it, also when another thread holds the MLX lock. Does nothing for null.
inline void mlx_exit_hook(AppState* state) {
  if (state) mlx_exit_hook(state->mlx_mutex, state->mlx);
}

// Looks up a server by its id text and returns a copy of it. The id may be in
// any standard textual UUID form. Errors: "Invalid server id." when the text
// is not a UUID; "Server not found. Add one in Settings." when no server has it.
Result<Server> find_server(const AppState& state, const std::string& server_id);


}  // namespace lumivex
