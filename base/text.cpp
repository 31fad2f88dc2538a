#include "base/text.h"

#include <cstdint>

namespace lumivex {

CodePoint decode_utf8_at(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  constexpr CodePoint kBad{0xFFFD, 1, false};
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kBad;
  }
  for (size_t i = 1; i < need; ++i) {
    if (pos + i >= s.size()) return {0xFFFD, i, false};
    const uint8_t b = byte(pos + i);
    const uint8_t min = i == 1 ? lo : 0x80;
    const uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const CodePoint step = decode_utf8_at(bytes, pos);
    if (!step.valid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    const CodePoint step = decode_utf8_at(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string trim_whitespace(std::string_view text) { return std::string(trim_whitespace_view(text)); }

std::string_view trim_whitespace_view(std::string_view text) {
  // ASCII white space at the ends first; a text whose remaining ends are
  // ASCII is done without decoding.
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty() || (static_cast<uint8_t>(text.front()) < 0x80 && static_cast<uint8_t>(text.back()) < 0x80)) {
    return text;
  }
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const CodePoint step = decode_utf8_at(text, pos);
    if (!is_white_space(step.value)) {
      if (begin == text.size()) begin = pos;
      end = pos + step.length;
    }
    pos += step.length;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_whitespace_view(text).empty(); }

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
  size_t piece = std::string_view::npos;  // where the current piece began
  for (size_t pos = 0; pos < text.size();) {
    const CodePoint step = decode_utf8_at(text, pos);
    if (is_white_space(step.value)) {
      if (piece != std::string_view::npos) pieces.emplace_back(text.substr(piece, pos - piece));
      piece = std::string_view::npos;
    } else if (piece == std::string_view::npos) {
      piece = pos;
    }
    pos += step.length;
  }
  if (piece != std::string_view::npos) pieces.emplace_back(text.substr(piece));
  return pieces;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string cut_utf8(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "\u2026";
}

std::string merge_output(std::string out, std::string_view err) {
  if (is_blank(err)) return out;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out.append(err);
  return out;
}

}  // namespace lumivex
