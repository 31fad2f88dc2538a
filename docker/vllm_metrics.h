// A vLLM server's live figures from its /metrics page: requests running and
// waiting, KV-cache use, token rates and time to first token.
//
// vLLM labels every series with `model_name` (and, with several engines,
// `engine`); the figures of one server add its series up: counts and
// counters summed, KV-cache use averaged over the engines, histogram buckets
// summed per upper bound. Both engine generations' names are read: the
// current `vllm:kv_cache_usage_perc` and the older `vllm:gpu_cache_usage_perc`.
//
// ServingFigures turns successive readings into rates. A counter that went
// down was reset (the server restarted): its increase is its new value, as
// Prometheus counts it. Time to first token is the p50/p95 of the requests
// seen in the last minute of readings, or, when none came in that minute,
// of every request since the server started.
//
// read_vllm_metrics and histogram_quantile are pure; a ServingFigures is a
// plain value, used by one thread at a time.
#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "docker/prometheus_text.h"

namespace lumivex {

// A cumulative histogram: (upper bound, observations at or below it) sorted
// by bound, the last one +Inf when the page has it.
struct PromHistogram {
  std::vector<std::pair<double, double>> buckets;
};

struct VllmReading {
  std::optional<double> running;
  std::optional<double> waiting;
  std::optional<double> kv_cache_usage;     // 0..1
  std::optional<double> prompt_tokens;      // counter
  std::optional<double> generation_tokens;  // counter
  std::optional<PromHistogram> ttft;        // seconds
};

VllmReading read_vllm_metrics(const PromPage& page);

// The q-quantile (0..1) of a cumulative histogram, interpolated linearly
// inside its bucket the way Prometheus' histogram_quantile does: nothing for
// an empty histogram; the largest finite bound when it falls in +Inf.
std::optional<double> histogram_quantile(double q, const PromHistogram& histogram);

// What the page shows of one server's serving state; each figure is empty
// when the server does not publish it, and the rates on the first reading.
struct VllmFigures {
  std::optional<double> requests_running;
  std::optional<double> requests_waiting;
  std::optional<double> kv_cache_usage;
  std::optional<double> prompt_tokens_per_second;
  std::optional<double> generation_tokens_per_second;
  std::optional<double> ttft_p50;
  std::optional<double> ttft_p95;
};

class ServingFigures {
 public:
  // Adds the reading taken at `seconds` (a monotonic clock) and answers the
  // figures as of it. A reading older than the last one starts afresh.
  VllmFigures add(VllmReading reading, double seconds);

 private:
  std::deque<std::pair<double, VllmReading>> held_;  // the last minute, oldest first
};

}  // namespace lumivex
