// MlxServerState: the record of the one local MLX server process.
//
// Lives in AppState behind AppState::mlx_mutex; every access holds that lock.
// (Placeholder until the MLX lifecycle lands: it records no process yet.)
#pragma once

#include <cstdint>
#include <string>

namespace lumivex {

struct AppState;

struct MlxServerState {
  std::string model;
  uint16_t port = 0;
  bool has_child() const { return false; }
};

// At application exit: ends a still-recorded MLX server without waiting.
void mlx_exit_hook(AppState* state);

}  // namespace lumivex
