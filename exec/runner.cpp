#include "exec/runner.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace lumivex {
namespace {

// `bytes` as a size that it is more than: "32 MB" for 32 MiB, which is more
// than 32 million bytes too.
std::string size_text(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB) return std::to_string(bytes / kMiB) + " MB";
  if (bytes >= kKiB) return std::to_string(bytes / kKiB) + " KB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace

ScriptOutput Runner::run_repeating(const Server& server, const Repeat& repeat, const OutputSink& sink,
                                   const StopSignal& stop) {
  const int pause_ms = static_cast<int>(std::min<uint64_t>(repeat.period_seconds * 1000, INT_MAX));
  while (!stop.raised()) {
    ScriptOutput out = repeat.input.empty() ? run(server, repeat.script, repeat.limit_seconds)
                                            : run_with_input(server, repeat.script, repeat.input, repeat.limit_seconds);
    if (out.end != RunEnd::Exited) return out;
    sink(out.output + "\n" + repeat.end_line + "\n");
    pollfd fd = {stop.fd(), POLLIN, 0};
    while (::poll(&fd, 1, pause_ms) < 0 && errno == EINTR) {
    }
  }
  return {"", -1, RunEnd::Signalled};
}

std::string output_too_large_message(size_t cap) {
  return "The server printed more than " + size_text(cap) + "; the run was stopped.";
}

}  // namespace lumivex
