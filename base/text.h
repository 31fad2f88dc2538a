// Text helpers shared by every layer: one UTF-8 decoder, one notion of white
// space (Unicode's White_Space, not only ASCII), one line splitter, and the
// rule that joins standard output and standard error into one text.
//
// Texts are UTF-8. Bytes that do not decode never count as white space and
// are kept as they are, except where a function says it replaces them.
//
// Thread-safety: pure functions; call them from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumivex {

// One code point read from UTF-8: its value, or U+FFFD where the bytes are
// ill-formed, and how many bytes it spans (an ill-formed sequence spans its
// maximal subpart: the longest prefix of a valid sequence, or one byte).
struct CodePoint {
  char32_t value;
  size_t length;
  bool valid;
};

// The code point starting at `pos` (which must be < text.size()).
CodePoint decode_utf8_at(std::string_view text, size_t pos);

// Whether `c` is Unicode White_Space.
bool is_white_space(char32_t c);

// Whether the byte `c` is one of the ASCII white-space characters of that
// table (space, tab, line feed, vertical tab, form feed, carriage return):
// the fast path of parsers that scan bytes.
inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `bytes` as valid UTF-8: every invalid sequence (each maximal ill-formed
// subpart, as Unicode recommends) becomes U+FFFD; valid text is unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `text` without leading and trailing Unicode white space.
std::string trim_whitespace(std::string_view text);
// The same, as a view into `text` (nothing is copied).
std::string_view trim_whitespace_view(std::string_view text);

// True when `text` holds nothing but Unicode white space (or nothing at all).
bool is_blank(std::string_view text);

// The pieces of `text` between occurrences of `separator` (empty pieces kept,
// so the result always holds at least one piece).
std::vector<std::string> split_on(std::string_view text, char separator);

// The non-empty pieces of `text` between runs of Unicode white space.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// Calls `visit(line)` with each line of `text` as a view into it: split at
// line feeds, a carriage return that ends a line dropped, no extra empty line
// for a final line feed, none for "". The one line splitter of the program.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t at = text.find('\n', start);
    const size_t stop = at == std::string_view::npos ? text.size() : at;
    std::string_view line = text.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
}

// The lines of `text`, as for_each_line gives them, copied.
std::vector<std::string> text_lines(std::string_view text);

// `text` cut to at most `max_bytes` bytes, never inside a UTF-8 sequence, with
// "…" appended when anything was cut.
std::string cut_utf8(std::string text, size_t max_bytes);

// Standard output followed by standard error when the latter holds any
// non-white-space character, separated by one line feed unless the output is
// empty or already ends with one. White-space-only standard error is dropped.
std::string merge_output(std::string out, std::string_view err);

// Whether `text` contains `needle`.
inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace lumivex
