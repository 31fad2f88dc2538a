// Small text operations shared by the parsers of tool output: trimming and
// splitting that treat every Unicode white-space character (not only ASCII)
// as white space. Texts are UTF-8; bytes that do not decode are kept as they
// are and never count as white space. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumivex {

// The text without its leading and trailing Unicode white space.
std::string trim_unicode_space(std::string_view text);

// The pieces of `text` between occurrences of `separator` (empty pieces kept,
// so the result always holds at least one piece).
std::vector<std::string> split_on(std::string_view text, char separator);

// The non-empty pieces of `text` between runs of Unicode white space.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// The lines of `text`: split at line feeds, a carriage return before a line
// feed dropped, no extra empty line for a final line feed, none for "".
std::vector<std::string> text_lines(std::string_view text);

// Whether `text` contains `needle`.
inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace lumivex
