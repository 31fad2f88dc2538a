// Starting and stopping the local MLX server: the Python interpreter of the
// MLX settings running `-m mlx_lm server` for one model folder on 127.0.0.1.
//
// Thread-safety: both functions may be called from any worker thread; they
// serialise on AppState::mlx_mutex, which they hold across killing the old
// process and spawning the new one, but not across the readiness probes.
#pragma once

#include <chrono>
#include <string>

#include "commands/app_state.h"
#include "base/result.h"
#include "settings/settings.h"

namespace lumivex {

// How long a start waits for the new server to answer its model list.
struct MlxReadinessWait {
  int attempts = 120;
  std::chrono::milliseconds interval{1000};
};

// Starts the MLX server for `model` of the local `server` in place of any
// running one and waits until its model list answers. Returns the success
// message, or the error text of the step that failed. A start speaks only for
// the process it spawned: once a later start has replaced that process, or
// stop_local_model has ended it, the wait fails at its next attempt ("...
// was replaced by a later start.", "... was stopped before it became
// ready.") and leaves the state to whoever holds it now.
Result<std::string> start_mlx_server(AppState& state, const Server& server, const std::string& model,
                                     MlxReadinessWait wait = {});

// Stops the recorded MLX server, if any. Returns "Stopped {model}" or
// "No local model running.".
std::string stop_local_model(AppState& state);

}  // namespace lumivex
