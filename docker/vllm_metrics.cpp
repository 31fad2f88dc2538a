#include "docker/vllm_metrics.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

namespace lumivex {
namespace {

constexpr double kTtftWindowSeconds = 60;

// Adds `value` to `total`, which starts empty. NaN and infinite samples
// count as absent: no figure can be shown from them.
void add_to(std::optional<double>& total, double value) {
  if (!std::isfinite(value)) return;
  total = total.value_or(0) + value;
}

// `value` when it is a finite number; a figure the page can show.
std::optional<double> finite(std::optional<double> value) {
  return value && std::isfinite(*value) ? value : std::nullopt;
}

// The increase of a counter from `before` to `after`; a counter that went
// down restarted from zero.
double increase(double before, double after) { return after >= before ? after - before : after; }

std::optional<double> rate(const std::optional<double>& before, const std::optional<double>& after,
                           double seconds) {
  if (!before || !after || seconds <= 0) return std::nullopt;
  return increase(*before, *after) / seconds;
}

// The observations of `now` that came after `then`, bucket by bucket; the
// whole of `now` when the buckets differ or a count went down (a restart).
PromHistogram since(const PromHistogram& then, const PromHistogram& now) {
  if (then.buckets.size() != now.buckets.size()) return now;
  PromHistogram delta = now;
  for (size_t i = 0; i < now.buckets.size(); ++i) {
    if (then.buckets[i].first != now.buckets[i].first || then.buckets[i].second > now.buckets[i].second) {
      return now;
    }
    delta.buckets[i].second -= then.buckets[i].second;
  }
  return delta;
}

double observations(const PromHistogram& histogram) {
  return histogram.buckets.empty() ? 0 : histogram.buckets.back().second;
}

}  // namespace

VllmReading read_vllm_metrics(const PromPage& page) {
  VllmReading reading;
  std::optional<double> kv_new, kv_old;
  int kv_new_series = 0, kv_old_series = 0;
  std::map<double, double> ttft;
  for (const PromSample& sample : page.samples) {
    const std::string_view name = sample.name;
    if (name == "vllm:num_requests_running") {
      add_to(reading.running, sample.value);
    } else if (name == "vllm:num_requests_waiting") {
      add_to(reading.waiting, sample.value);
    } else if (name == "vllm:kv_cache_usage_perc") {
      add_to(kv_new, sample.value);
      ++kv_new_series;
    } else if (name == "vllm:gpu_cache_usage_perc") {
      add_to(kv_old, sample.value);
      ++kv_old_series;
    } else if (name == "vllm:prompt_tokens_total") {
      add_to(reading.prompt_tokens, sample.value);
    } else if (name == "vllm:generation_tokens_total") {
      add_to(reading.generation_tokens, sample.value);
    } else if (name == "vllm:time_to_first_token_seconds_bucket") {
      const std::string* le = sample.label("le");
      if (!le || !std::isfinite(sample.value)) continue;
      const std::optional<double> bound = read_prometheus_value(*le);
      if (!bound || std::isnan(*bound)) continue;
      ttft[*bound] += sample.value;
    }
  }
  // The current name wins where a version publishes both.
  if (kv_new) {
    reading.kv_cache_usage = *kv_new / kv_new_series;
  } else if (kv_old) {
    reading.kv_cache_usage = *kv_old / kv_old_series;
  }
  if (!ttft.empty()) {
    PromHistogram histogram;
    histogram.buckets.assign(ttft.begin(), ttft.end());
    reading.ttft = std::move(histogram);
  }
  return reading;
}

std::optional<double> histogram_quantile(double q, const PromHistogram& histogram) {
  const double total = observations(histogram);
  if (!(total > 0) || std::isnan(q)) return std::nullopt;
  q = std::clamp(q, 0.0, 1.0);
  const double rank = q * total;
  double lower = 0, below = 0;
  double largest_finite = 0;
  for (const auto& [bound, count] : histogram.buckets) {
    if (std::isinf(bound)) {
      // In the open bucket: the best answer is the largest finite bound.
      if (count >= rank) return largest_finite;
      break;
    }
    if (count >= rank && count > below) {
      // A first bucket with a negative bound has no lower edge to interpolate from.
      if (bound <= 0 && below == 0) return bound;
      return lower + (bound - lower) * (rank - below) / (count - below);
    }
    largest_finite = bound;
    lower = bound;
    below = std::max(below, count);
  }
  return largest_finite;
}

VllmFigures ServingFigures::add(VllmReading reading, double seconds) {
  if (!held_.empty() && seconds < held_.back().first) held_.clear();
  while (!held_.empty() && seconds - held_.front().first > kTtftWindowSeconds) held_.pop_front();

  VllmFigures figures;
  figures.requests_running = reading.running;
  figures.requests_waiting = reading.waiting;
  figures.kv_cache_usage = reading.kv_cache_usage;
  if (!held_.empty()) {
    const auto& [then, before] = held_.back();
    figures.prompt_tokens_per_second = rate(before.prompt_tokens, reading.prompt_tokens, seconds - then);
    figures.generation_tokens_per_second = rate(before.generation_tokens, reading.generation_tokens, seconds - then);
  }
  if (reading.ttft) {
    PromHistogram window = *reading.ttft;
    if (!held_.empty() && held_.front().second.ttft) window = since(*held_.front().second.ttft, *reading.ttft);
    const PromHistogram& basis = observations(window) > 0 ? window : *reading.ttft;
    figures.ttft_p50 = histogram_quantile(0.5, basis);
    figures.ttft_p95 = histogram_quantile(0.95, basis);
  }
  held_.emplace_back(seconds, std::move(reading));
  for (std::optional<double>* figure :
       {&figures.requests_running, &figures.requests_waiting, &figures.kv_cache_usage,
        &figures.prompt_tokens_per_second, &figures.generation_tokens_per_second, &figures.ttft_p50,
        &figures.ttft_p95}) {
    *figure = finite(*figure);
  }
  return figures;
}

}  // namespace lumivex
