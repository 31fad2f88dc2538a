#include "commands/chat_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumivex {

namespace {

constexpr int kConnectMs = 10000;
constexpr int kWriteMs = 30000;

void set_flags(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

ChatCancel::ChatCancel() {
  int fds[2];
  if (pipe(fds) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    for (int fd : fds) set_flags(fd);
  }
}

ChatCancel::~ChatCancel() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void ChatCancel::stop() {
  stopped_ = true;
  if (write_fd_ >= 0) (void)!::write(write_fd_, "x", 1);
}

std::shared_ptr<ChatCancel> ChatStreams::open(const std::string& id) {
  auto cancel = std::make_shared<ChatCancel>();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_early_.erase(id)) cancel->stop();
  running_[id] = cancel;
  return cancel;
}

void ChatStreams::close(const std::string& id, const std::shared_ptr<ChatCancel>& cancel) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = running_.find(id);
  if (it != running_.end() && it->second == cancel) running_.erase(it);
}

bool ChatStreams::stop(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = running_.find(id);
  if (it != running_.end()) {
    it->second->stop();
    return true;
  }
  stopped_early_.insert(id);
  early_order_.push_back(id);
  while (early_order_.size() > 64) {
    stopped_early_.erase(early_order_.front());
    early_order_.pop_front();
  }
  return false;
}

ChatStreams& chat_streams() {
  static ChatStreams streams;
  return streams;
}

ChatSocket::~ChatSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int ChatSocket::wait_for(int fd, short events, int timeout_ms) const {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancel_.wake_fd(), POLLIN, 0}};
    if (cancel_.stopped()) return -1;
    const int n = poll(fds, cancel_.wake_fd() >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (cancel_.stopped() || (fds[1].revents & POLLIN)) return -1;
    if (n <= 0) return 0;
    return 1;
  }
}

int ChatSocket::wait_readable(int timeout_ms) const { return wait_for(fd_, POLLIN, timeout_ms); }

Reach ChatSocket::connect(const HttpAddress& address, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int lookup = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) {
    why = "Cannot find the host " + address.host + ": " + gai_strerror(lookup) + ".";
    return Reach::Failed;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  why = "Cannot reach " + address.host + ":" + port + ".";
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    set_flags(fd_);
#ifdef SO_NOSIGPIPE
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    int error = 0;
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = errno;
      } else {
        const int ready = wait_for(fd_, POLLOUT, kConnectMs);
        if (ready < 0) return Reach::Stopped;
        if (ready == 0) {
          why = "No answer from " + address.host + ":" + port + " within " + std::to_string(kConnectMs / 1000) + " s.";
          continue;
        }
        socklen_t size = sizeof error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
    if (error != 0) {
      why = error == ECONNREFUSED
                ? "Connection refused by " + address.host + ":" + port +
                      ": nothing listens there (the model's server is not running, or not answering yet)."
                : "Cannot connect to " + address.host + ":" + port + ": " + std::strerror(error) + ".";
      continue;
    }
    return Reach::Connected;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return Reach::Failed;
}

Reach ChatSocket::send_all(const std::string& bytes, std::string& why) {
  size_t at = 0;
  while (at < bytes.size()) {
#ifdef MSG_NOSIGNAL
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
#else
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, 0);
#endif
    if (n > 0) {
      at += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = wait_for(fd_, POLLOUT, kWriteMs);
      if (ready < 0) return Reach::Stopped;
      if (ready == 0) {
        why = "The server took no more of the request for " + std::to_string(kWriteMs / 1000) + " s.";
        return Reach::Failed;
      }
      continue;
    }
    why = std::string("The connection broke while sending the request: ") + std::strerror(errno) + ".";
    return Reach::Failed;
  }
  return Reach::Connected;
}

}  // namespace lumivex
