/*
 * Picks, per server, between the NVIDIA metrics script and the Mac script, runs it once and parses
 * the output with the matching reader. The script choice and the reading are separate calls, so a
 * caller can run the script in a batch of its own.
 */
#include "commands/gpu_monitor.h"

#include "exec/run_error.h"
#include "exec/runner.h"
#include "gpu/gpu_report.h"
#include "gpu/mac_report.h"

namespace lumivex {

std::pair<const char*, uint64_t> gpu_metrics_script(const AppState& state, const Server& server) {
  if (state.mlx_mode(server)) return {MAC_GPU_SCRIPT, kGpuLimitSeconds};
  return {GPU_METRICS_SCRIPT, kGpuMetricsLimitSeconds};
}

Result<GpuMetrics> read_gpu_run(const AppState& state, const Server& server, const ScriptOutput& run) {
  // A failure of the Mac reader is returned unchanged, without saying how the run ended.
  if (state.mlx_mode(server)) return parse_mac_metrics(run.output, run.end == RunEnd::Exited);
  Result<GpuMetrics> metrics = parse_gpu_metrics(run.output, run.end == RunEnd::Exited);
  // A reading that failed with its run says how the run ended.
  if (!metrics && !run.exited_ok()) return run_error(run, metrics.error());
  return metrics;
}

Result<GpuMetrics> gpu_metrics(const AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  const auto [script, limit] = gpu_metrics_script(state, *server);
  // The run's output goes straight to read_gpu_run, which picks the same reader that the script
  // choice implies.
  return read_gpu_run(state, *server, state.runner().run(*server, script, limit));
}

}  // namespace lumivex
