#include "base/text.h"

#include <cstdint>

namespace lumivex {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// One step of UTF-8 decoding at `pos`: the code point (or kInvalid) and how
// many bytes it spans. An ill-formed sequence spans its maximal subpart: the
// longest prefix of a valid sequence, or one byte when there is none.
struct Step {
  char32_t cp;
  size_t len;
};

Step decode_at(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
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
    return {kInvalid, 1};
  }
  for (size_t i = 1; i < need; ++i) {
    if (pos + i >= s.size()) return {kInvalid, i};
    const uint8_t b = byte(pos + i);
    const uint8_t min = i == 1 ? lo : 0x80;
    const uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kInvalid, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need};
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const Step step = decode_at(bytes, pos);
    if (step.cp == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(pos, step.len));
    }
    pos += step.len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    const Step step = decode_at(bytes, pos);
    if (step.cp == kInvalid) return false;
    pos += step.len;
  }
  return true;
}

std::string trim_whitespace(std::string_view text) { return std::string(trim_whitespace_view(text)); }

std::string_view trim_whitespace_view(std::string_view text) {
  // ASCII white space at the ends first; a text whose remaining ends are
  // ASCII is done without decoding.
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty() || (static_cast<uint8_t>(text.front()) < 0x80 && static_cast<uint8_t>(text.back()) < 0x80)) {
    return text;
  }
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const Step step = decode_at(text, pos);
    if (!is_space(step.cp)) {
      if (begin == text.size()) begin = pos;
      end = pos + step.len;
    }
    pos += step.len;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

std::string merge_output(std::string out, std::string_view err) {
  if (is_blank(err)) return out;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out.append(err);
  return out;
}

}  // namespace lumivex
