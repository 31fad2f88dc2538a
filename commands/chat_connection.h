// A chat request's connection to the model's server: a socket that another
// thread can stop at once (Stop in the page), and the register of the
// requests running by the page's stream id.
//
// Thread-safety: ChatStreams and ChatCancel::stop may be used from any
// thread; a ChatSocket and the calls on it belong to the request's thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "commands/chat_request.h"

namespace lumivex {

// A request's way to be stopped from another thread: a flag and a pipe
// whose read end the request's poll watches.
class ChatCancel {
 public:
  ChatCancel();
  ~ChatCancel();
  ChatCancel(const ChatCancel&) = delete;
  ChatCancel& operator=(const ChatCancel&) = delete;
  void stop();
  bool stopped() const { return stopped_; }
  int wake_fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> stopped_{false};
};

// The requests running, by the page's stream id, and the ids stopped before
// their request started (a Stop pressed at once), kept for the start to see.
class ChatStreams {
 public:
  // Registers a request under `id`; stopped already when a Stop came first.
  std::shared_ptr<ChatCancel> open(const std::string& id);
  void close(const std::string& id, const std::shared_ptr<ChatCancel>& cancel);
  // Stops the request under `id`: false when none runs (then a request that
  // starts under it later is stopped at once; the last 64 such ids are kept).
  bool stop(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ChatCancel>> running_;
  std::set<std::string> stopped_early_;
  std::deque<std::string> early_order_;
};

// The one register of the application.
ChatStreams& chat_streams();

// What a step on the connection came to.
enum class Reach { Connected, Stopped, Failed };

// A non-blocking socket to the model's server, closed when it goes out of
// scope.
class ChatSocket {
 public:
  explicit ChatSocket(const ChatCancel& cancel) : cancel_(cancel) {}
  ~ChatSocket();
  ChatSocket(const ChatSocket&) = delete;
  ChatSocket& operator=(const ChatSocket&) = delete;

  // Connects to the address, trying each of the host's addresses in turn;
  // Failed with `why`.
  Reach connect(const HttpAddress& address, std::string& why);
  // Writes all of `bytes`; Failed with `why` when the connection breaks.
  Reach send_all(const std::string& bytes, std::string& why);
  // Waits until there is something to read: 1 ready, 0 nothing for
  // `timeout_ms`, -1 stopped.
  int wait_readable(int timeout_ms) const;
  int fd() const { return fd_; }

 private:
  int wait_for(int fd, short events, int timeout_ms) const;
  const ChatCancel& cancel_;
  int fd_ = -1;
};

}  // namespace lumivex
