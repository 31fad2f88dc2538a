#include "commands/watch_sessions.h"

#include <utility>
#include <vector>

namespace lumivex {

using Clock = std::chrono::steady_clock;

WatchSessions::~WatchSessions() { close_all(); }

bool WatchSessions::take(const std::shared_ptr<Entry>& entry, const std::string& server_id,
                         const Result<std::string>& reading) {
  // Read outside the lock: reading a page takes a while, and the readers
  // keep their own state.
  Json json = entry->read(reading);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(server_id);
  if (it == entries_.end() || it->second != entry) return false;  // replaced or closed
  entry->latest = std::move(json);
  entry->number = next_number_++;
  fresh_.notify_all();
  return entry->waiting > 0 || Clock::now() - entry->asked < std::chrono::seconds(kWatchLeaseSeconds);
}

WatchSessions::Answer WatchSessions::answer(Runner& runner, const Server& server, Plan plan,
                                            std::optional<uint64_t> after) {
  std::unique_ptr<ReadingSession> replaced;
  std::shared_ptr<Entry> entry;
  std::unique_lock lock(mutex_);
  std::shared_ptr<Entry>& slot = entries_[server.id];
  if (!slot || slot->key != plan.key || !slot->session || slot->session->ended()) {
    if (slot) replaced = std::move(slot->session);
    slot = std::make_shared<Entry>();
    slot->key = plan.key;
    slot->read = plan.read;
    std::weak_ptr<Entry> weak = slot;
    slot->session = std::make_unique<ReadingSession>(
        runner, server, plan.repeat, kMostReadingBytes,
        [this, weak, id = server.id](Result<std::string> reading) {
          std::shared_ptr<Entry> owner = weak.lock();
          return owner && take(owner, id, reading);
        });
  }
  slot->asked = Clock::now();
  entry = slot;
  if (replaced) {
    // Its thread may be waiting for the lock to hand in a reading.
    lock.unlock();
    replaced.reset();
    lock.lock();
  }
  const auto fresh = [&] {
    if (entry->closed) return true;
    if (entry->number == 0 || (after && entry->number <= *after)) return false;
    const bool same = after && *after == entry->given_number && entry->latest == entry->given;
    return !same || Clock::now() >= entry->given_at + std::chrono::seconds(kSameAnswerSeconds);
  };
  const auto stall = std::chrono::seconds(plan.stall_seconds + (after ? kSameAnswerSeconds : 0));
  ++entry->waiting;
  const bool got = fresh_.wait_for(lock, stall, fresh);
  --entry->waiting;
  entry->asked = Clock::now();
  if (got) {
    if (entry->number > 0) {
      entry->given = entry->latest;
      entry->given_number = entry->number;
      entry->given_at = Clock::now();
      return {entry->latest, entry->number};
    }
    const uint64_t number = next_number_++;
    lock.unlock();
    return {plan.read(fail("The watch was stopped.")), number};
  }
  // No reading in time: the session is stopped, and the next ask starts another.
  if (entry->session) entry->session->stop();
  const uint64_t number = next_number_++;
  lock.unlock();
  return {plan.read(fail("The server gave no reading for " + std::to_string(plan.stall_seconds) + " s.")), number};
}

void WatchSessions::close(const std::string& server_id) {
  std::unique_ptr<ReadingSession> closing;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(server_id);
    if (it == entries_.end()) return;
    closing = std::move(it->second->session);
    it->second->closed = true;
    entries_.erase(it);
    fresh_.notify_all();
  }
}

void WatchSessions::close_all() {
  std::vector<std::unique_ptr<ReadingSession>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
      closing.push_back(std::move(entry->session));
      entry->closed = true;
    }
    entries_.clear();
    fresh_.notify_all();
  }
}

size_t WatchSessions::running() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& [id, entry] : entries_) count += entry->session && !entry->session->ended();
  return count;
}

}  // namespace lumivex
