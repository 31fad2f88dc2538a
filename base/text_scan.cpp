#include "base/text_scan.h"

#include "base/text.h"

#include <cstdint>

namespace lumivex {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence starting at `pos`; sets `length` to its byte
// count. A byte that does not start a well-formed sequence decodes as
// U+FFFD with length 1, which is never white space.
char32_t decode_at(std::string_view text, size_t pos, size_t& length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  length = 1;
  if (lead < 0x80) return lead;
  size_t need = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    need = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 3;
    c = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  if (pos + need >= text.size()) return 0xFFFD;
  for (size_t i = 1; i <= need; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  length = need + 1;
  return c;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) { return trim_whitespace(text); }

std::vector<std::string> split_on(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t length = 0;
    char32_t c = decode_at(text, pos, length);
    if (is_unicode_space(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(pos, length));
    }
    pos += length;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find('\n', start);
    size_t stop = at == std::string_view::npos ? text.size() : at;
    std::string_view line = text.substr(start, stop - start);
    if (at != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return lines;
}

}  // namespace lumivex
