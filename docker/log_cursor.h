// Following a container's log: `docker logs --timestamps` puts Docker's
// RFC 3339 time stamp (nanoseconds, trailing zeros dropped) before every line.
// The reader strips the stamps and keeps the last one as a cursor, which the
// next read passes as `--since` (one nanosecond later, so no line comes twice
// and none written later is lost).
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace lumivex {

// A stretch of log read with time stamps.
struct LogChunk {
  std::string text;    // the lines without their stamps, each ending with "\n"
  std::string cursor;  // the `--since` value after the last stamped line, or "" when none
};

// Reads `output` of `docker logs --timestamps`; lines without a stamp are
// kept as they are. `cursor` is the value to keep when no line had a stamp.
LogChunk read_stamped_log(const std::string& output, const std::string& cursor);

// The `--since` value ("SECONDS.NANOSECONDS") one nanosecond after the stamp
// `stamp`, or nothing when it is not one of Docker's stamps.
std::optional<std::string> since_after(const std::string& stamp);

// Whether `cursor` is a `--since` value this module made (digits, a dot, nine
// digits), so that it can enter a script unquoted.
bool is_log_cursor(const std::string& cursor);

}  // namespace lumivex
