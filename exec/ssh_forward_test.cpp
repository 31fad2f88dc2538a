// Port forwards through the real ssh client to the SSH test hosts. The hosts
// run on this machine, so "the server's 127.0.0.1" is this machine's too: a
// listener of the test stands for the model.
#include "exec/ssh_forward.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/http_get.h"
#include "support/ssh_host.h"

namespace lumivex {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

// Answers every connection to 127.0.0.1:port() with one HTTP 200.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        if (!stop_) {
          char buffer[1024];
          (void)::read(client, buffer, sizeof buffer);
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmodel";
          (void)::write(client, answer.data(), answer.size());
        }
        ::close(client);
        if (stop_) return;
      }
    });
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether `port` on 127.0.0.1 answers the listener's reply within `limit`.
bool answers(uint16_t port, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  do {
    if (http_get("127.0.0.1", port, "/").body == "model") return true;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  return false;
}

// Whether nothing listens on 127.0.0.1:`port` any more, within `limit`.
bool closes(uint16_t port, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  do {
    if (free_loopback_port(port) == port) return true;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  return false;
}

Server host(Server server) {
  server.id = "5f0c1a7e-2b9d-4c3e-8f61-0a2b3c4d5e6f";
  return server;
}

TEST(SshForwards, ForwardsRestartsOnTheSamePortAndCloses) {
  Listener model;
  ASSERT_NE(model.port(), 0);
  const Server server = host(ssh_test_server());
  SshForwards forwards(SshForwards::spawn_ssh());
  const std::optional<uint16_t> local = forwards.ensure(server, model.port());
  ASSERT_TRUE(local.has_value());
  EXPECT_NE(*local, model.port());
  EXPECT_EQ(forwards.ensure(server, model.port()), local) << "one forward per remote port";
  EXPECT_EQ(forwards.open_count(), 1);
  ASSERT_TRUE(answers(*local, 20s)) << forwards.problem(server, model.port());
  EXPECT_EQ(forwards.problem(server, model.port()), "");

  // Its ssh ends (a dropped connection): the forward comes back on the same
  // local port, so the address clients hold keeps working.
  const pid_t first = forwards.pid_of(server, model.port());
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline &&
         (forwards.pid_of(server, model.port()) == first || forwards.pid_of(server, model.port()) == 0)) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(forwards.pid_of(server, model.port()), first);
  EXPECT_TRUE(answers(*local, 20s)) << forwards.problem(server, model.port());
  EXPECT_EQ(forwards.find(server, model.port()), local);

  // Closing what the server no longer publishes ends the forward.
  forwards.retain(server, {});
  EXPECT_EQ(forwards.open_count(), 0);
  EXPECT_FALSE(forwards.find(server, model.port()).has_value());
  EXPECT_TRUE(closes(*local, 10s));

  // stop_all ends every forward without waiting, and none opens after it.
  const std::optional<uint16_t> again = forwards.ensure(server, model.port());
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(answers(*again, 20s));
  forwards.stop_all();
  EXPECT_TRUE(closes(*again, 10s));
  EXPECT_FALSE(forwards.ensure(server, model.port()).has_value());
}

// What a forward that cannot work says, as ssh said it.
TEST(SshForwards, ProblemsSayWhatSshSaid) {
  Listener model;
  ASSERT_NE(model.port(), 0);
  SshForwards forwards(SshForwards::spawn_ssh());

  // A server that refuses forwarding: ssh connects, and refuses the
  // forward's first connection, which the registry makes itself.
  const Server refusing = host(ssh_test_server_without_docker());
  const std::optional<uint16_t> local = forwards.ensure(refusing, model.port());
  ASSERT_TRUE(local.has_value());
  std::string problem;
  for (auto deadline = Clock::now() + 20s; problem.empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    problem = forwards.problem(refusing, model.port());
  }
  EXPECT_NE(problem.find("refuses port forwarding"), std::string::npos) << problem;
  EXPECT_EQ(http_get("127.0.0.1", *local, "/", "", 500).status, 0);

  // A server nobody answers at: ssh ends, and its words are kept.
  Server gone = host(ssh_test_server());
  gone.id = "6a1d2b8f-3c0e-4d4f-9a72-1b3c4d5e6f70";
  gone.port = 1;
  ASSERT_TRUE(forwards.ensure(gone, model.port()).has_value());
  for (auto deadline = Clock::now() + 20s; problem.find("Connection refused") == std::string::npos && Clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    problem = forwards.problem(gone, model.port());
  }
  EXPECT_NE(problem.find("The forward to port " + std::to_string(model.port()) + " on the server ended"),
            std::string::npos)
      << problem;
  EXPECT_NE(problem.find("Connection refused"), std::string::npos) << problem;
}

TEST(SshForwards, NothingForLocalServersOrWithoutALaunch) {
  Server local;
  local.kind = "local";
  SshForwards forwards(SshForwards::spawn_ssh());
  EXPECT_FALSE(forwards.ensure(local, 8001).has_value());
  SshForwards none{SshForwards::Launch()};
  EXPECT_FALSE(none.ensure(host(ssh_test_server()), 8001).has_value());
  EXPECT_EQ(none.open_count(), 0);
}

}  // namespace
}  // namespace lumivex
