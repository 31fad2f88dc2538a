// Reading a Prometheus text exposition page (what vLLM serves at /metrics):
// the samples it holds, each a metric name, its labels and its value.
//
// The reader follows the text format: lines separated by "\n" (a "\r" before
// it is dropped), blank lines and comments ignored ("# HELP" and "# TYPE"
// included: the reader needs no metadata, and an OpenMetrics "# EOF" ends
// the page), `name{label="value",...} value [timestamp]`, label values with
// the escapes \\ \" \n, values as floats with NaN, +Inf and -Inf, and an
// OpenMetrics exemplar (" # {...} value [timestamp]") after the value
// ignored along with the timestamp. A line that breaks the format is skipped,
// not fatal: one odd series must not hide the others.
//
// The page is outside input: reading is linear in its length, and a page
// past kMaxPageBytes, a line past kMaxLineBytes or more than kMaxSamples
// samples are cut there (the rest is not read, and `truncated` says so).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivex {

struct PromSample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // in page order
  double value = 0;

  // The value of label `key`, or nullptr when the sample has none.
  const std::string* label(std::string_view key) const;
};

struct PromPage {
  std::vector<PromSample> samples;
  bool truncated = false;  // the page passed one of the bounds below
};

inline constexpr size_t kMaxPageBytes = 8u << 20;
inline constexpr size_t kMaxLineBytes = 64u << 10;
inline constexpr size_t kMaxSamples = 200000;

// Reads the samples of `text`. Lines longer than kMaxLineBytes are skipped.
PromPage read_prometheus_text(std::string_view text);

// A value as the format writes it ("0.25", "1e3", "NaN", "+Inf", "-Inf"), as
// in a sample or a histogram's `le` label; nothing for anything else.
std::optional<double> read_prometheus_value(std::string_view token);

}  // namespace lumivex
