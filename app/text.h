// Small text helpers shared by the command handlers. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace lumivex {

// `text` with surrounding whitespace (blanks, tabs, line ends) removed.
inline std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::string();
  size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace lumivex
