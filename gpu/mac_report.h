// The GPU of a Mac in MLX mode, whose GPU shares the unified memory: the
// fixed query script (system_profiler's display report and sysctl's memory
// size) and its readers, for the GPU check (a GpuReport) and for the live
// metrics (one GPU whose memory total is the unified memory).
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <string>

#include "base/result.h"
#include "gpu/gpu_metrics.h"
#include "gpu/gpu_report.h"

namespace lumivex {

// The display report, a "===MEM===" line and the memory size in bytes.
extern const char* const MAC_GPU_SCRIPT;

// The report read from a run of MAC_GPU_SCRIPT (or a failed run's message).
GpuReport parse_mac_report(const std::string& output);

// The metrics read from a run of MAC_GPU_SCRIPT: one GPU whose memory total
// is the unified memory. Fails when the run did not complete (`completed`
// false: `output` is then the runner's message).
Result<GpuMetrics> parse_mac_metrics(const std::string& output, bool completed);

}  // namespace lumivex
