/*
 * Keeps three things per server and container name: the last port read on, that container's
 * ServingFigures, and whether it was last seen loading. Every member holds the one mutex for its
 * whole body.
 */
#include "docker/serving_book.h"

namespace lumivex {

std::optional<uint16_t> ServingBook::port(const std::string& server_id, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({server_id, name});
  return it == entries_.end() ? std::nullopt : it->second.port;
}

void ServingBook::forget_port(const std::string& server_id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({server_id, name});
  // Only the port is dropped; the figures stay, so rates carry on once add is given a new port.
  if (it != entries_.end()) it->second.port.reset();
}

VllmFigures ServingBook::add(const std::string& server_id, const std::string& name, std::optional<uint16_t> port,
                             VllmReading reading, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::pair<std::string, std::string> key{server_id, name};
  // A new container arriving at 256 entries clears every entry, so all rates start over; a known
  // key never triggers this.
  if (entries_.size() >= kMostEntries && !entries_.count(key)) entries_.clear();
  Entry& entry = entries_[key];
  entry.port = port;
  return entry.figures.add(std::move(reading), seconds);
}

bool ServingBook::was_loading(const std::string& server_id, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loading_.count({server_id, name}) > 0;
}

void ServingBook::note_loading(const std::string& server_id, const std::string& name, bool loading) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::pair<std::string, std::string> key{server_id, name};
  if (!loading) {
    loading_.erase(key);
    return;
  }
  // Works the same way as the entries: at 256 loading notes, a new one clears them all first.
  if (loading_.size() >= kMostEntries) loading_.clear();
  loading_.insert(key);
}

}  // namespace lumivex
