#include "commands/gpu_monitor.h"

#include "docker/gpu_report.h"
#include "exec/runner.h"

namespace lumivex {

Result<GpuMetrics> gpu_metrics(const AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (state.mlx_mode(*server)) {
    ScriptOutput run = state.runner().run(*server, MAC_GPU_SCRIPT, kGpuLimitSeconds);
    return parse_mac_metrics(run.output, run.end == RunEnd::Exited);
  }
  ScriptOutput run = state.runner().run(*server, GPU_METRICS_SCRIPT, kGpuMetricsLimitSeconds);
  return parse_gpu_metrics(run.output, run.end == RunEnd::Exited);
}

}  // namespace lumivex
