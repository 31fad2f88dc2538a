// The serving figures of every watched model container, held between
// readings: each container's ServingFigures (which turns counters into
// rates) and the host port its API was last read on, by server and
// container name.
//
// Thread-safety: every member may be called from any thread at once; the
// lock is held only while the book itself changes, never during a run.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "docker/vllm_metrics.h"

namespace lumivex {

class ServingBook {
 public:
  // The port the container's /metrics was last read on, if any.
  std::optional<uint16_t> port(const std::string& server_id, const std::string& name) const;
  // Forgets the container's port (it no longer answered there).
  void forget_port(const std::string& server_id, const std::string& name);
  // Adds a reading of the container's page, read on `port`, taken at
  // `seconds` (a monotonic clock), and answers the figures as of it.
  VllmFigures add(const std::string& server_id, const std::string& name, std::optional<uint16_t> port,
                  VllmReading reading, double seconds);
  // Whether the container was loading at its last state reading, and the
  // note of that reading.
  bool was_loading(const std::string& server_id, const std::string& name) const;
  void note_loading(const std::string& server_id, const std::string& name, bool loading);

 private:
  struct Entry {
    std::optional<uint16_t> port;
    ServingFigures figures;
  };
  // At most this many containers are held; past it the book starts afresh.
  static constexpr size_t kMostEntries = 256;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
  std::set<std::pair<std::string, std::string>> loading_;
};

}  // namespace lumivex
