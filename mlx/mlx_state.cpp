#include "mlx/mlx_state.h"

namespace lumivex {

void MlxExitSwitch::arm(KillSwitch kill_switch) {
  std::lock_guard lock(mutex_);
  switch_ = std::move(kill_switch);
  if (fired_) switch_.fire();
}

void MlxExitSwitch::fire() {
  std::lock_guard lock(mutex_);
  fired_ = true;
  switch_.fire();
}

bool MlxServerState::serves(const std::string& folder) {
  // A server that has ended on its own no longer serves its folder.
  return child && model == folder && !child->exit_status();
}

uint64_t MlxServerState::record(ChildProcess process, std::string folder, uint16_t server_port) {
  exit_switch.arm(process.kill_switch());
  child = std::move(process);
  model = std::move(folder);
  port = server_port;
  return ++generation;
}

bool MlxServerState::stop_child() {
  if (!child) return false;
  std::optional<ChildProcess> old = std::move(child);
  child.reset();
  old->kill_and_wait();
  return true;
}

void mlx_exit_hook(std::mutex& mlx_mutex, MlxServerState& mlx) {
  // The switch needs no MLX lock: a start or stop holding it must not keep
  // the server alive after the application has gone.
  mlx.exit_switch.fire();
  std::unique_lock lock(mlx_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !mlx.child) return;
  std::optional<ChildProcess> child = std::move(mlx.child);
  mlx.child.reset();
  child->kill_without_wait();
}

}  // namespace lumivex
