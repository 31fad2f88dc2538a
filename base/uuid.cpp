#include "base/uuid.h"

#include <cctype>

namespace lumivex {

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_uuid(const std::string& text) {
  std::string s = text;
  if (starts_with_ignoring_case(s, "urn:uuid:")) {
    s = s.substr(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place) {
        if (s[i] != '-') return std::nullopt;
      } else {
        digits += s[i];
      }
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (!is_hex(digits[i])) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += char(std::tolower(static_cast<unsigned char>(digits[i])));
  }
  return out;
}

}  // namespace lumivex
