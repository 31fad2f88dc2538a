// Layer mlx/ (above docker/): the local MLX server process and its record.
//
// MlxServerState: the record of the one local MLX server process.
//
// Thread-safety: lives in the shared state beside the MLX lock (mlx_mutex),
// which guards every member except exit_switch and which the MLX operations
// hold across waits (killing the old process, spawning the new one). The exit
// switch has its own short lock so that the exit hook can end a recorded
// server even while another thread holds mlx_mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "mlx/child_process.h"

namespace lumivex {

// A kill switch for the recorded MLX server, usable without mlx_mutex.
// Once fired (the application is exiting), a process armed later is killed
// at once: a start that spawns after the exit hook ran leaves nothing behind.
class MlxExitSwitch {
 public:
  void arm(KillSwitch kill_switch);
  // Kills the armed process if it has not been reaped yet.
  void fire();

 private:
  std::mutex mutex_;
  KillSwitch switch_;
  bool fired_ = false;
};

struct MlxServerState {
  // The MLX server started last and not yet released.
  std::optional<ChildProcess> child;
  // Folder name and port of the last successful spawn; kept after release.
  std::string model;
  uint16_t port = 0;
  // Counts the spawns recorded so far: a start recognises its own process
  // by the number record() gave it, also after the process is gone.
  uint64_t generation = 0;
  MlxExitSwitch exit_switch;

  bool has_child() const { return child.has_value(); }

  // Returns true when a child is held, has not been seen to exit, and
  // `model` equals `folder` byte for byte.
  bool serves(const std::string& folder);

  // Records a freshly spawned server as the current one; returns its
  // generation.
  uint64_t record(ChildProcess process, std::string folder, uint16_t server_port);

  // Takes the child out (leaving none) and kills it, waiting for its end.
  // Returns true when there was one.
  bool stop_child();
};

// At application exit: ends a still-recorded MLX server without waiting for
// it, also when another thread holds `mlx_mutex` (the lock that guards `mlx`)
// at that instant.
void mlx_exit_hook(std::mutex& mlx_mutex, MlxServerState& mlx);

}  // namespace lumivex
