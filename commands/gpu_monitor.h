// The GPU monitor's command: one poll of a server's GPUs and of the processes
// using them, with the Docker container of each process.
//
// May run on any thread at once with any other command: each poll is one
// script run of its own, and the settings are only copied out.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"
#include "commands/app_state.h"
#include "exec/runner.h"
#include "gpu/gpu_metrics.h"

namespace lumivex {

// The server's GPU readings: NVIDIA's through GPU_METRICS_SCRIPT, or in MLX
// mode the Mac's unified memory as one GPU. Fails with the lookup's message,
// or with a text saying why the GPUs could not be read (no nvidia-smi, the
// driver failed, the run timed out or could not reach the server).
Result<GpuMetrics> gpu_metrics(const AppState& state, const std::string& server_id);

// The script gpu_metrics runs on `server` and its time limit.
std::pair<const char*, uint64_t> gpu_metrics_script(const AppState& state, const Server& server);

// The readings from a run of gpu_metrics_script on `server`.
Result<GpuMetrics> read_gpu_run(const AppState& state, const Server& server, const ScriptOutput& run);

}  // namespace lumivex
