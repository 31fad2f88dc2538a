/*
 * Reads a Prometheus text page into samples. read_prometheus_text cuts the page to its byte bound,
 * splits it into lines, drops blanks and comments, stops at "# EOF", and hands each remaining line
 * to read_sample. read_sample moves a Line cursor over the metric name, an optional label set
 * (read_labels with quoted for each value) and the value token, which read_prometheus_value turns
 * into a double. Any step that fails makes read_sample return nothing, and that line alone is
 * dropped.
 */
#include "docker/prometheus_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace lumivex {
namespace {

// Metric names may hold ':' but label names may not; neither may start with a digit, so
// "9starts_with_digit" is rejected.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool label_start(char c) { return name_start(c) && c != ':'; }
bool label_char(char c) { return name_char(c) && c != ':'; }

// A cursor over one line.
struct Line {
  std::string_view text;
  size_t at = 0;

  bool done() const { return at >= text.size(); }
  // Returns '\0' at the end of the line, so take() and comparisons fail there without a separate
  // done() check.
  char peek() const { return done() ? '\0' : text[at]; }
  void skip_blanks() {
    while (!done() && is_blank(text[at])) ++at;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
  }
  // A run of characters allowed by `first` then `rest`; empty when none.
  std::string_view word(bool (*first)(char), bool (*rest)(char)) {
    const size_t start = at;
    if (done() || !first(text[at])) return {};
    ++at;
    while (!done() && rest(text[at])) ++at;
    return text.substr(start, at - start);
  }
  // The token up to the next blank.
  std::string_view token() {
    const size_t start = at;
    while (!done() && !is_blank(text[at])) ++at;
    return text.substr(start, at - start);
  }
};

// A quoted label value after its opening quote, escapes resolved; nothing
// when the quote is never closed.
std::optional<std::string> quoted(Line& line) {
  std::string value;
  while (!line.done()) {
    const char c = line.text[line.at++];
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    // A backslash as the line's last character leaves the value unfinished.
    if (line.done()) return std::nullopt;
    const char e = line.text[line.at++];
    if (e == 'n') {
      value += '\n';
    } else if (e == '\\' || e == '"') {
      value += e;
    } else {
      // Not an escape of the format: keep both characters, as Prometheus does.
      value += '\\';
      value += e;
    }
  }
  return std::nullopt;
}

// Reads after '{' up to and including '}'. Blanks are allowed around keys, '=' and ',', a comma
// before '}' is accepted, and "{}" gives no labels. Labels are appended in page order, duplicates
// included.
bool read_labels(Line& line, std::vector<std::pair<std::string, std::string>>& labels) {
  for (;;) {
    line.skip_blanks();
    if (line.take('}')) return true;
    const std::string_view key = line.word(label_start, label_char);
    if (key.empty()) return false;
    line.skip_blanks();
    if (!line.take('=')) return false;
    line.skip_blanks();
    if (!line.take('"')) return false;
    std::optional<std::string> value = quoted(line);
    if (!value) return false;
    labels.emplace_back(std::string(key), std::move(*value));
    line.skip_blanks();
    if (line.take(',')) continue;
    line.skip_blanks();
    if (line.take('}')) return true;
    return false;
  }
}

}  // namespace

std::optional<double> read_prometheus_value(std::string_view token) {
  // The special words are matched before a '+' is stripped, so "+Inf" and bare "Inf" both read as
  // infinity.
  if (token == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (token == "+Inf" || token == "Inf") return std::numeric_limits<double>::infinity();
  if (token == "-Inf") return -std::numeric_limits<double>::infinity();
  // Only one '+' is removed; from_chars accepts no sign of its own beyond '-', so "++1" fails.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The whole token must be consumed: "0x10" stops after the 0 and "1,5" at the comma, so both
  // give nothing, and so do a leading blank and "1e".
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

namespace {

std::optional<PromSample> read_sample(std::string_view text) {
  Line line{text};
  line.skip_blanks();
  PromSample sample;
  const std::string_view name = line.word(name_start, name_char);
  if (name.empty()) return std::nullopt;
  sample.name = std::string(name);
  line.skip_blanks();
  // Labels are read only when a '{' follows the name; a broken label set discards the whole line.
  if (line.take('{') && !read_labels(line, sample.labels)) return std::nullopt;
  line.skip_blanks();
  // An empty token (nothing after the name or labels) reads as no value, so "no_value" is skipped.
  const std::optional<double> value = read_prometheus_value(line.token());
  if (!value) return std::nullopt;
  sample.value = *value;
  // A timestamp and an exemplar may follow; neither is needed.
  return sample;
}

}  // namespace

// Linear scan; with duplicate keys the first one in page order wins, and the pointer stays good
// only while `labels` is not changed.
const std::string* PromSample::label(std::string_view key) const {
  for (const auto& [k, v] : labels) {
    if (k == key) return &v;
  }
  return nullptr;
}

PromPage read_prometheus_text(std::string_view text) {
  PromPage page;
  // Cuts the page at kMaxPageBytes before any line is read.
  if (text.size() > kMaxPageBytes) {
    text = text.substr(0, kMaxPageBytes);
    page.truncated = true;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      // A page cut inside its last line: that line may be incomplete.
      if (page.truncated) break;
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    // For the last line end is text.size(), so start goes past the end and the loop stops.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length is checked after the '\r' is removed; an overlong line is skipped and the page is
    // marked cut.
    if (line.size() > kMaxLineBytes) {
      page.truncated = true;
      continue;
    }
    size_t first = 0;
    while (first < line.size() && is_blank(line[first])) ++first;
    if (first == line.size()) continue;
    if (line[first] == '#') {
      // Only an exact "# EOF" after leading blanks ends the page; other comments, "# HELP" and "#
      // TYPE" included, are skipped.
      if (line.substr(first) == "# EOF") break;
      continue;
    }
    std::optional<PromSample> sample = read_sample(line);
    if (!sample) continue;
    // The bound is checked only when another good sample arrives, so a page with exactly
    // kMaxSamples samples is not marked cut.
    if (page.samples.size() == kMaxSamples) {
      page.truncated = true;
      break;
    }
    page.samples.push_back(std::move(*sample));
  }
  return page;
}

}  // namespace lumivex
