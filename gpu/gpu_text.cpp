/*
 * Holds the number and text helpers shared by the GPU readers. parse_metric_number checks the
 * strict number grammar in one hand-written scan, and only then converts with from_chars.
 * whole_metric_number narrows a parsed value to a bounded whole number. fixed_decimals formats
 * with to_chars, and brief_message trims and cuts a tool's message.
 */
#include "gpu/gpu_text.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace lumivex {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The scan runs once over the text before any conversion, so a megabyte of digits costs linear
// time and nothing outside the grammar reaches from_chars.
std::optional<double> parse_metric_number(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digits_start = i;
  while (i < n && ascii_digit(text[i])) ++i;
  size_t digits = i - digits_start;
  if (i < n && text[i] == '.') {
    ++i;
    const size_t fraction_start = i;
    while (i < n && ascii_digit(text[i])) ++i;
    digits += i - fraction_start;
  }
  // A lone sign or "." has no digits and is rejected; ".5" and "5." each count one digit.
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t exponent_start = i;
    while (i < n && ascii_digit(text[i])) ++i;
    // "1e" and "1e+" are rejected: an exponent needs a digit.
    if (i == exponent_start) return std::nullopt;
  }
  // Trailing text such as " MiB" leaves the scan short of the end, so the number is rejected.
  if (i != n) return std::nullopt;
  std::string_view number = text;
  // from_chars takes no leading '+', so it is dropped here; a '-' stays.
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Values out of double range such as "1e400" give a from_chars error and so no value; results
  // that are not finite are rejected as well.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<long long> whole_metric_number(std::optional<double> value, double limit) {
  // Rejects missing, negative, fractional (2.5) or too large values before the cast, so the cast
  // never sees an out-of-range double.
  if (!value || *value < 0 || *value > limit || std::floor(*value) != *value) return std::nullopt;
  return static_cast<long long>(*value);
}

std::string fixed_decimals(double value, int decimals) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // Fixed notation of a huge value such as 1e100 needs over 100 characters, more than the 64-byte
  // buffer, so the result is "0".
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string brief_message(std::string_view text) { return cut_utf8(trim_whitespace(text), 1000); }

}  // namespace lumivex
