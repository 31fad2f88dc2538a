// Numbers and messages as the GPU tools print them (nvidia-smi, sysctl), for
// the readers of gpu/: one number grammar, one rounding, one cut of a tool's
// message.
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivex {

// A decimal number as nvidia-smi prints one ("45", "64.12", "-3", "1e3"): an
// optional sign, digits with an optional fraction, an optional exponent;
// empty for anything else ("[N/A]", "[Not Supported]", "", "inf", "12 MiB").
std::optional<double> parse_metric_number(std::string_view text);

// A whole number in [0, limit], or empty.
std::optional<long long> whole_metric_number(std::optional<double> value, double limit);

// `value` in fixed notation with `decimals` decimals, rounded to nearest with
// exact ties to even, independent of the C locale.
std::string fixed_decimals(double value, int decimals);

// A tool's message for an error text: trimmed and cut to at most 1000 bytes,
// never inside a UTF-8 sequence.
std::string brief_message(std::string_view text);

}  // namespace lumivex
