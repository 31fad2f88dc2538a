#include "commands/gpu_monitor.h"

#include "exec/run_error.h"
#include "exec/runner.h"
#include "gpu/gpu_report.h"
#include "gpu/mac_report.h"

namespace lumivex {

Result<GpuMetrics> gpu_metrics(const AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (state.mlx_mode(*server)) {
    ScriptOutput run = state.runner().run(*server, MAC_GPU_SCRIPT, kGpuLimitSeconds);
    return parse_mac_metrics(run.output, run.end == RunEnd::Exited);
  }
  ScriptOutput run = state.runner().run(*server, GPU_METRICS_SCRIPT, kGpuMetricsLimitSeconds);
  Result<GpuMetrics> metrics = parse_gpu_metrics(run.output, run.end == RunEnd::Exited);
  // A reading that failed with its run says how the run ended.
  if (!metrics && !run.exited_ok()) return run_error(run, metrics.error());
  return metrics;
}

}  // namespace lumivex
