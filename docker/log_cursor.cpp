#include "docker/log_cursor.h"

#include "base/text.h"
#include "docker/model_status.h"

namespace lumivex {

std::optional<std::string> since_after(const std::string& stamp) {
  std::optional<int64_t> seconds = parse_docker_time(stamp);
  if (!seconds || stamp.size() < 20) return std::nullopt;
  // The fraction after "SS", up to "Z"; at most nine digits.
  int64_t nanos = 0;
  size_t at = 19;
  if (stamp[at] == '.') {
    ++at;
    int digits = 0;
    while (at < stamp.size() && stamp[at] >= '0' && stamp[at] <= '9') {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (stamp[at] - '0');
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (at + 1 != stamp.size() || stamp[at] != 'Z') return std::nullopt;
  nanos += 1;
  if (nanos == 1000000000) {
    nanos = 0;
    *seconds += 1;
  }
  std::string fraction = std::to_string(nanos);
  return std::to_string(*seconds) + "." + std::string(9 - fraction.size(), '0') + fraction;
}

bool is_log_cursor(const std::string& cursor) {
  const size_t dot = cursor.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 12 || cursor.size() != dot + 10) return false;
  for (size_t i = 0; i < cursor.size(); ++i) {
    if (i != dot && (cursor[i] < '0' || cursor[i] > '9')) return false;
  }
  return true;
}

LogChunk read_stamped_log(const std::string& output, const std::string& cursor) {
  LogChunk chunk{"", cursor};
  for_each_line(output, [&](std::string_view line) {
    const size_t space = line.find(' ');
    std::optional<std::string> next;
    if (space != std::string_view::npos && space >= 20 && space <= 30) {
      next = since_after(std::string(line.substr(0, space)));
    }
    if (next) {
      chunk.text.append(line.substr(space + 1));
      chunk.cursor = *next;
    } else {
      chunk.text.append(line);
    }
    chunk.text += '\n';
  });
  return chunk;
}

}  // namespace lumivex
