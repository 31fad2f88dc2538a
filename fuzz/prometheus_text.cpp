// The /metrics reader on any page: it stays within its bounds, every sample
// it keeps has a well-formed name, and the serving figures made from two
// readings of the page are finite numbers or absent. The same bytes as the
// output of the script that fetches the page on a server: the page it finds
// is a part of that output.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "docker/metrics_probe.h"
#include "docker/prometheus_text.h"
#include "docker/vllm_metrics.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

namespace {

bool well_formed_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

void check_figures(const VllmFigures& figures) {
  for (const std::optional<double>* figure :
       {&figures.requests_running, &figures.requests_waiting, &figures.kv_cache_usage,
        &figures.prompt_tokens_per_second, &figures.generation_tokens_per_second, &figures.ttft_p50,
        &figures.ttft_p95}) {
    if (*figure) FUZZ_CHECK(std::isfinite(**figure));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const PromPage page = read_prometheus_text(text);
  FUZZ_CHECK(page.samples.size() <= kMaxSamples);
  for (const PromSample& sample : page.samples) {
    FUZZ_CHECK(well_formed_name(sample.name));
    for (const auto& label : sample.labels) FUZZ_CHECK(well_formed_name(label.first) && label.first.find(':') == std::string_view::npos);
  }
  const VllmReading reading = read_vllm_metrics(page);
  ServingFigures figures;
  check_figures(figures.add(reading, 1));
  check_figures(figures.add(reading, 3));
  check_figures(figures.add(VllmReading(), 5));

  const std::string output(text);
  Result<MetricsProbe> probe = parse_metrics_probe(output, "lvx-m", "__MS0123456789abcdef__");
  if (probe) FUZZ_CHECK(probe->page.size() <= output.size() && output.find(probe->page) != std::string::npos);
  return 0;
}
