// The live GPU metrics parsers on any output: every reading is a finite
// number, a process's GPU index names a GPU of the same report, a run that
// did not complete never gives metrics, and the result can be shown to the
// page. The number reader alone accepts only finite numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "gpu/gpu_metrics.h"
#include "gpu/gpu_text.h"
#include "gpu/mac_report.h"

using namespace lumivex;

namespace {

void check_reading(const std::optional<double>& value) {
  if (value) FUZZ_CHECK(std::isfinite(*value));
}

void check_metrics(const GpuMetrics& metrics) {
  for (const GpuDevice& gpu : metrics.gpus) {
    for (const auto* reading : {&gpu.utilization, &gpu.memoryUsed, &gpu.memoryTotal, &gpu.temperature,
                                &gpu.powerDraw, &gpu.powerLimit}) {
      check_reading(*reading);
    }
  }
  for (const GpuProcess& process : metrics.processes) {
    check_reading(process.memory);
    if (process.gpuIndex) {
      bool listed = false;
      for (const GpuDevice& gpu : metrics.gpus) listed = listed || gpu.index == *process.gpuIndex;
      FUZZ_CHECK(listed);
    }
  }
  (void)to_json(metrics).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  if (size <= 64) check_reading(parse_metric_number(output));

  for (bool completed : {true, false}) {
    Result<GpuMetrics> nvidia = parse_gpu_metrics(output, completed);
    Result<GpuMetrics> mac = parse_mac_metrics(output, completed);
    if (!completed) FUZZ_CHECK(!nvidia && !mac);
    if (nvidia) check_metrics(*nvidia);
    if (mac) {
      check_metrics(*mac);
      FUZZ_CHECK(mac->gpus.size() <= 1);
    }
  }
  return 0;
}
