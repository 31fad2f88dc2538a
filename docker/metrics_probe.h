// Reading a model container's /metrics page on its server: the script, run
// on the server (the page is read from the container's API port there, so
// it needs no key and no published address on this computer), and the
// reader of its output. vLLM keeps /metrics open even when an API key guards
// /v1.
//
// When the port of the container's API is known (from an earlier reading),
// the script is one curl of the page; otherwise it first asks Docker for the
// host port published for container port 8000, or the container's own
// network address when it publishes none.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace lumivex {

// The script for the container `name` (it must have passed
// is_valid_container_name); `port` is its API's host port when known.
// `marker` separates the script's lines from the page (a fresh random word).
std::string metrics_probe_script(const std::string& name, std::optional<uint16_t> port, const std::string& marker);

inline constexpr uint64_t kMetricsProbeLimitSeconds = 10;

// For a reading session (Runner::Repeat): a script that reads the page of
// the container `name`, whose API is on the host port `port`, every
// `period_seconds` in one curl that keeps running and keeps its connection
// where the API allows (curl's --rate, from curl 7.84), instead of a new
// curl each time. After each page it prints what metrics_probe_script would
// have printed around it and then `end_line` alone on a line, so that each
// reading reads as a run of that script. When that curl ends (the page gone
// for good, or this side stopped reading), or where metrics_stream_setup()
// did not run first in the same shell or found no such curl, it reads the
// page once as metrics_probe_script does, and the session's loop goes on.
std::string metrics_stream_script(const std::string& name, uint16_t port, const std::string& marker,
                                  const std::string& end_line, uint64_t period_seconds);

// The setup of a reading session running metrics_stream_script: checks once
// that the server's curl repeats at a rate.
std::string metrics_stream_setup();

// What a run of the script found.
struct MetricsProbe {
  std::optional<uint16_t> port;  // the host port it read the page on (none: the container's address)
  std::string page;              // the page, when the API answered 200
};

// The page read from the script's output. Fails with NotFound when Docker
// does not know the container, with the "no docker" message, or with a text
// saying why there is no page: no port, the API does not answer (still
// loading, or stopped), an HTTP status other than 200, a page past the
// reader's bound, or a failed run (its output).
Result<MetricsProbe> parse_metrics_probe(const std::string& output, const std::string& name,
                                         const std::string& marker);

}  // namespace lumivex
