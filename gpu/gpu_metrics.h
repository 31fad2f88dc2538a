// Live GPU metrics of a server: the script that asks NVIDIA's nvidia-smi for
// every GPU's load, memory, temperature and power and for the processes using
// the GPUs, maps those processes to Docker containers in the same run, and the
// parser that turns the script's output into GpuMetrics. A Mac in MLX mode is
// read from the Mac GPU report instead, as one GPU (gpu/mac_report.h).
//
// The parser scans lines once, left to right (no regular expressions), so
// output of any length costs time in proportion to its size. Pure functions
// of their input; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace lumivex {

// One run on the server. It prints, each section between a marker line and
// its "===END …===" line:
//   ===GPU STATUS FIELDS===   nvidia-smi --query-gpu=FIELDS (csv, no header,
//                             no units) and its exit STATUS; FIELDS is the
//                             list the driver accepted (fields it did not
//                             know are dropped and the query asked again)
//   ===APPS STATUS FIELDS===  the same for --query-compute-apps
//   ===CONTAINERS===          "MAINPID ID /NAME" per running container
//   ===PIDS===                per GPU process "PID PARENT GRANDPARENT …" up
//                             to init, and "cgroup PID LINE" per line of
//                             /proc/PID/cgroup
// The last two appear only when some process uses a GPU. Without nvidia-smi
// the script prints only "===NO NVIDIA-SMI===".
extern const char* const GPU_METRICS_SCRIPT;

// The time limit, in seconds, for one run of GPU_METRICS_SCRIPT.
inline constexpr uint64_t kGpuMetricsLimitSeconds = 20;

// One GPU's readings. A reading the driver does not give (printed as
// "[N/A]", "[Not Supported]" or not queried at all) is empty.
struct GpuDevice {
  int index = 0;
  std::optional<std::string> uuid;
  std::string name;
  std::optional<double> utilization;  // percent
  std::optional<double> memoryUsed;   // MiB
  std::optional<double> memoryTotal;  // MiB
  std::optional<double> temperature;  // °C
  std::optional<double> powerDraw;    // W
  std::optional<double> powerLimit;   // W
  bool operator==(const GpuDevice&) const = default;
};

// One process using a GPU, as the driver reports it (host process ids).
struct GpuProcess {
  std::optional<int> gpuIndex;         // empty when its GPU's uuid is unknown
  long long pid = 0;
  std::string name;
  std::optional<double> memory;        // MiB
  std::optional<std::string> container;  // the Docker container it runs in
  bool operator==(const GpuProcess&) const = default;
};

struct GpuMetrics {
  std::vector<GpuDevice> gpus;
  std::vector<GpuProcess> processes;
  bool operator==(const GpuMetrics&) const = default;
};

// {"gpus":[{index, uuid, name, utilization, memoryUsed, memoryTotal,
// temperature, powerDraw, powerLimit}], "processes":[{gpuIndex, pid, name,
// memory, container}]}, empty readings as null.
Json to_json(const GpuMetrics& metrics);

// The metrics read from a run of GPU_METRICS_SCRIPT. `completed` says whether
// the run itself ended normally (exited rather than timed out, killed or
// failed to start); when not, `output` is the runner's message. Fails with a
// text for the user when nvidia-smi is missing, the GPU query failed or the
// run did not complete.
Result<GpuMetrics> parse_gpu_metrics(const std::string& output, bool completed);

}  // namespace lumivex
