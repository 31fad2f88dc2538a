/*
 * Reads the Mac query's output in two parts split at the "===MEM===" marker. The chipset name
 * comes from the display report before the marker, and the memory size in bytes comes from after
 * it. parse_mac_report turns both into a report line, and parse_mac_metrics reuses the same name
 * and bytes for one GPU entry.
 */
#include "gpu/mac_report.h"

#include <optional>
#include <string_view>

#include "base/text.h"
#include "gpu/gpu_text.h"

namespace lumivex {

const char* const MAC_GPU_SCRIPT =
    "/usr/sbin/system_profiler SPDisplaysDataType 2>&1; echo \"===MEM===\"; /usr/sbin/sysctl -n hw.memsize 2>&1";

namespace {

constexpr std::string_view kMemMarker = "===MEM===";

// The memory size in bytes that follows the "===MEM===" line, if it reads as
// a number.
std::optional<double> memory_bytes(std::string_view output) {
  // Only the first marker counts.
  const size_t marker = output.find(kMemMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  // Everything after the marker, trimmed, must be one number: a sysctl error message gives no
  // value.
  return parse_metric_number(trim_whitespace(output.substr(marker + kMemMarker.size())));
}

}  // namespace

GpuReport parse_mac_report(const std::string& output) {
  static constexpr std::string_view kChipset = "Chipset Model:";
  const std::string_view text = output;
  // Without a marker, find returns npos and the whole output is searched for the chipset line.
  const std::string_view display = text.substr(0, text.find(kMemMarker));

  GpuReport report;
  report.name = "Apple GPU";
  for (const std::string& line : text_lines(display)) {
    std::string trimmed = trim_whitespace(line);
    // rfind at position 0 is a prefix test; the break keeps the first chipset line.
    if (trimmed.rfind(kChipset, 0) == 0) {
      // A chipset line with nothing after the label gives an empty name, not "Apple GPU".
      report.name = trim_whitespace(std::string_view(trimmed).substr(kChipset.size()));
      break;
    }
  }
  std::optional<double> bytes = memory_bytes(output);
  // Bytes divided by 2^30 and rounded to a whole number with ties to even: 2684354560 bytes is 2.5
  // GiB and prints as "2".
  report.memory =
      bytes ? fixed_decimals(*bytes / 1073741824.0, 0) + " GiB unified memory" : "Unable to query unified memory";
  report.raw = trim_whitespace(output);
  return report;
}

Result<GpuMetrics> parse_mac_metrics(const std::string& output, bool completed) {
  // A run that did not complete fails with its message trimmed and cut.
  if (!completed) return fail("GPU query failed: " + brief_message(output));
  GpuDevice gpu;
  gpu.name = parse_mac_report(output).name;
  // memoryTotal is in MiB: 68719476736 bytes / 1048576 = 65536. A zero or unreadable size leaves
  // it unset.
  if (std::optional<double> bytes = memory_bytes(output); bytes && *bytes > 0) gpu.memoryTotal = *bytes / 1048576.0;
  GpuMetrics metrics;
  metrics.gpus.push_back(std::move(gpu));
  return metrics;
}

}  // namespace lumivex
