// Text helpers of the runner: lossy UTF-8 decoding of process output, the
// Unicode notion of whitespace used wherever a text is "trimmed", and the rule
// that joins standard output and standard error into one text.
//
// Thread-safety: pure functions; call them from any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumivex {

// `bytes` as valid UTF-8: every invalid sequence (each maximal ill-formed
// subpart, as Unicode recommends) becomes U+FFFD; valid text is unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `text` without leading and trailing Unicode whitespace (White_Space).
std::string trim_whitespace(std::string_view text);
// The same, as a view into `text` (nothing is copied).
std::string_view trim_whitespace_view(std::string_view text);

// True when `text` holds nothing but Unicode whitespace (or nothing at all).
bool is_blank(std::string_view text);

// Standard output followed by standard error when the latter holds any
// non-whitespace character, separated by one line feed unless the output is
// empty or already ends with one. Whitespace-only standard error is dropped.
std::string merge_output(std::string out, std::string_view err);

}  // namespace lumivex
