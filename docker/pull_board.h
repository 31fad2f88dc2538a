// PullBoard: the image pulls in progress, so that the page can show how far
// each has come while the start that runs it is still waiting. A start that
// pulls posts the progress as the pull's output arrives and takes its entry
// down when the pull ends; the page reads the board through pull_progress.
//
// Thread-safety: every member may be called from any thread; a mutex held
// only to copy an entry in or out guards the board.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "docker/launch_plan.h"

namespace lumivex {

class PullBoard {
 public:
  // Opens an entry for a pull of `image` on the server `server_id` and
  // returns its ticket (two starts may pull the same image at once).
  uint64_t open(const std::string& server_id, const std::string& image) {
    std::lock_guard lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    PullProgress progress;
    progress.image = image;
    entries_[ticket] = {server_id, progress};
    return ticket;
  }
  void post(uint64_t ticket, const PullProgress& progress) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(ticket); it != entries_.end()) it->second.second = progress;
  }
  void close(uint64_t ticket) {
    std::lock_guard lock(mutex_);
    entries_.erase(ticket);
  }
  // The pulls in progress on the server `server_id`, oldest first.
  std::vector<PullProgress> on_server(const std::string& server_id) const {
    std::lock_guard lock(mutex_);
    std::vector<PullProgress> out;
    for (const auto& [ticket, entry] : entries_) {
      if (entry.first == server_id) out.push_back(entry.second);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  uint64_t next_ticket_ = 0;
  std::map<uint64_t, std::pair<std::string, PullProgress>> entries_;
};

// Holds one board entry open for as long as it lives.
class PullTicket {
 public:
  PullTicket(PullBoard& board, const std::string& server_id, const std::string& image)
      : board_(board), ticket_(board.open(server_id, image)) {}
  PullTicket(const PullTicket&) = delete;
  PullTicket& operator=(const PullTicket&) = delete;
  ~PullTicket() { board_.close(ticket_); }
  void post(const PullProgress& progress) { board_.post(ticket_, progress); }

 private:
  PullBoard& board_;
  uint64_t ticket_;
};

}  // namespace lumivex
