// A TCP relay that adds a fixed delay in each direction, standing in for a
// network with a round-trip time (the kernel here has no netem).
//
//   delay_relay TARGET_PORT DELAY_MS
//
// Listens on 127.0.0.1 at a free port, prints that port on one line, and
// forwards every connection to 127.0.0.1:TARGET_PORT. Each chunk read from
// one side is written to the other DELAY_MS after it arrived, in order, so a
// delay of 25 ms gives a 50 ms round trip. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the reading side has ended
};

// One direction of one connection: a reader that stamps chunks and a writer
// that sends each one when it is due.
struct Direction {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Chunk> chunks;
};

void pump(int from, int to, std::chrono::milliseconds delay) {
  auto queue = std::make_shared<Direction>();
  std::thread writer([queue, to] {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(queue->mutex);
        queue->ready.wait(lock, [&] { return !queue->chunks.empty(); });
        chunk = std::move(queue->chunks.front());
        queue->chunks.pop_front();
      }
      std::this_thread::sleep_until(chunk.due);
      if (chunk.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      size_t done = 0;
      while (done < chunk.bytes.size()) {
        const ssize_t n = ::send(to, chunk.bytes.data() + done, chunk.bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          ::shutdown(to, SHUT_RDWR);
          return;
        }
        done += static_cast<size_t>(n);
      }
    }
  });
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    std::lock_guard lock(queue->mutex);
    queue->chunks.push_back({Clock::now() + delay, n > 0 ? std::string(buffer, static_cast<size_t>(n)) : ""});
    queue->ready.notify_one();
    if (n <= 0) break;
  }
  writer.join();
}

int connect_target(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET_PORT DELAY_MS\n", argv[0]);
    return 2;
  }
  const auto target = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::chrono::milliseconds delay(std::atoi(argv[2]));
  ::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 512) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("delay_relay: listen");
    return 1;
  }
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread([client, target, delay] {
      const int server = connect_target(target);
      if (server < 0) {
        ::close(client);
        return;
      }
      no_delay(client);
      no_delay(server);
      std::thread back(pump, server, client, delay);
      pump(client, server, delay);
      back.join();
      ::close(client);
      ::close(server);
    }).detach();
  }
}
