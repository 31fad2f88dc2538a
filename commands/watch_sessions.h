// The reading sessions of watched servers: at most one per server, each a
// ReadingSession (exec/reading_session.h) that reads what the page watches
// every two seconds in one long-lived run on the server, instead of a new
// ssh (or shell) for each reading.
//
// A caller asks for the answer of a reading with a plan: what the session
// runs (its key names it) and how a reading becomes an answer. A session
// whose plan differs is replaced; one that ended by itself (its ssh dropped)
// is started again by the next ask. A session that nobody waits on and
// nobody asked for kWatchLeaseSeconds stops by itself, as does one that gives no reading for
// the plan's stall time; close() stops a server's session at once (its
// connection changed, or nothing is watched).
//
// Thread-safety: every member may be called from any thread at once. The
// runner given to answer() and what the plans' readers use must outlive the
// sessions; destroying the registry stops and waits for every session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "exec/reading_session.h"
#include "exec/runner.h"
#include "settings/settings.h"

namespace lumivex {

// A session not asked for this long stops.
inline constexpr uint64_t kWatchLeaseSeconds = 10;
// A caller that has the latest answer waits for one that differs, but at most
// about this long (the first reading past it is answered even when the same).
inline constexpr uint64_t kSameAnswerSeconds = 10;
// The most bytes one reading may take; a larger one is dropped with an error.
inline constexpr size_t kMostReadingBytes = size_t(16) << 20;

class WatchSessions {
 public:
  struct Plan {
    std::string key;             // a session with another key is replaced
    Runner::Repeat repeat;       // what it runs
    uint64_t stall_seconds = 30;  // no reading for this long: the session is stopped
    // Turns a reading (or why there is none) into its answer, on the
    // session's thread, or on the asking thread for a stalled session.
    std::function<Json(const Result<std::string>& reading)> read;
  };

  struct Answer {
    Json json;
    uint64_t number = 0;  // grows with each reading, across sessions and servers
  };

  WatchSessions() = default;
  ~WatchSessions();
  WatchSessions(const WatchSessions&) = delete;
  WatchSessions& operator=(const WatchSessions&) = delete;

  // The answer of the latest reading of `server` whose number is above
  // `after` (any reading when none is given), waiting for it at most the
  // plan's stall time; starts or replaces the server's session as `plan`
  // says. When `after` is the answer last given and the readings since say
  // the same, it waits on for one that differs, at most kSameAnswerSeconds
  // after that answer: nothing on the page changes in between. A session
  // that gives no reading in time is stopped, and the answer is the plan's
  // reading of that failure.
  Answer answer(Runner& runner, const Server& server, Plan plan, std::optional<uint64_t> after);

  // Stops the session of the server with `server_id`, or of every server.
  void close(const std::string& server_id);
  void close_all();

  // How many sessions are running (not yet ended).
  size_t running() const;

 private:
  struct Entry {
    std::string key;
    std::function<Json(const Result<std::string>&)> read;
    std::unique_ptr<ReadingSession> session;
    Json latest;
    uint64_t number = 0;
    // The answer given last, its number and when.
    Json given;
    uint64_t given_number = 0;
    std::chrono::steady_clock::time_point given_at;
    bool closed = false;
    int waiting = 0;  // callers waiting for a reading now
    std::chrono::steady_clock::time_point asked;
  };

  // Takes a reading of `entry`'s session; false once it should stop.
  bool take(const std::shared_ptr<Entry>& entry, const std::string& server_id, const Result<std::string>& reading);

  mutable std::mutex mutex_;
  std::condition_variable fresh_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  uint64_t next_number_ = 1;
};

}  // namespace lumivex
