// The GPU report of a server with NVIDIA GPUs: the fixed nvidia-smi query
// script and the tolerant parser that turns whatever a run printed into a
// GpuReport. A Mac's report is read by gpu/mac_report.h.
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace lumivex {

// Sections GPU (name, used MiB, total MiB per card), APPS (pid, process name,
// used MiB per process) and SMI (plain nvidia-smi), each between "===NAME==="
// and "===END NAME===" lines.
extern const char* const NVIDIA_GPU_SCRIPT;

// The time limit, in seconds, for a run of NVIDIA_GPU_SCRIPT or MAC_GPU_SCRIPT.
inline constexpr uint64_t kGpuLimitSeconds = 30;

// What the user is shown about a server's GPU. All three are always text.
struct GpuReport {
  std::string name;    // model name(s), several joined by ", "
  std::string memory;  // one line about memory use
  std::string raw;     // the tool output, for display
  bool operator==(const GpuReport&) const = default;
};

// The report as the page sees it: keys name, memory, raw, in that order.
Json to_json(const GpuReport& report);

// The text between the first "===NAME===" and the first "===END NAME==="
// after it, trimmed; "" when either marker is missing.
std::string gpu_section(std::string_view output, std::string_view name);

// The report read from a run of NVIDIA_GPU_SCRIPT (or a failed run's message).
GpuReport parse_nvidia_report(const std::string& output);

}  // namespace lumivex
