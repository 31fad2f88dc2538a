// The Docker test host itself: the engine answers, the test image serves the
// name it is given on a published port, it guards its API with a key the way
// vLLM does, and its containers stay reachable while others come and go.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/docker_host.h"
#include "support/http_get.h"
#include "support/temp_dir.h"

namespace lumivex::testing_support {
namespace {

TEST(DockerTestHost, ImageServesItsNameOnAPublishedPort) {
  std::optional<DockerHost> host = DockerHost::from_state();
  ASSERT_TRUE(host.has_value()) << "the Docker test host did not start";
  const int port = free_local_port();
  TestContainer container(*host, {"serve", true, {port}, {}, {"--model", "/model", "--served-model-name", "m-\"1\""}});
  ASSERT_EQ(container.error(), "");
  ASSERT_TRUE(wait_for_models(port, 20));
  HttpReply reply = http_get("127.0.0.1", port, "/v1/models");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"object":"list","data":[{"id":"m-\"1\"","object":"model","owned_by":"vllm","root":"/model"}]})");
}

// vLLM's AuthenticationMiddleware: paths under /v1 need "Bearer <key>" (the
// scheme in any case, the key exactly), everything else stays open.
TEST(DockerTestHost, ImageChecksTheApiKeyAsVllmDoes) {
  std::optional<DockerHost> host = DockerHost::from_state();
  ASSERT_TRUE(host.has_value()) << "the Docker test host did not start";
  TempDir dir;
  const std::string env_file = dir.path() + "/env";
  std::ofstream(env_file) << "VLLM_API_KEY=s3cret-Key_1\n";
  const int port = free_local_port();
  TestContainer container(*host, {"keyed", true, {port}, {}, {"--served-model-name", "m"}, env_file});
  ASSERT_EQ(container.error(), "");
  ASSERT_TRUE(wait_for_models(port, 20));
  struct Case {
    std::string path, authorization;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"/health", "", 200},
                                         {"/v1/models", "", 401},
                                         {"/v1/models", "Bearer wrong", 401},
                                         {"/v1/models", "Basic s3cret-Key_1", 401},
                                         {"/v1/models", "Bearer s3cret-Key_1x", 401},
                                         {"/v1/models", "Bearer s3cret-Key_1", 200},
                                         {"/v1/models", "bearer s3cret-Key_1", 200},
                                         {"/v1/nothing", "", 401},
                                         {"/v1/nothing", "Bearer s3cret-Key_1", 404}}) {
    HttpReply reply = http_get("127.0.0.1", port, c.path, c.authorization);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.authorization;
    if (c.status == 401) EXPECT_EQ(reply.body, R"({"error":"Unauthorized"})");
  }
}

// The events of a streamed chat answer from the stand-in on 127.0.0.1:`port`,
// read as they come; `silence_ms` is how long it may stay silent.
class StreamedAnswer {
 public:
  StreamedAnswer(int port, int tokens) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string body = R"({"stream":true,"max_tokens":)" + std::to_string(tokens) +
                             R"(,"messages":[{"role":"user","content":"one two three"}]})";
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      close();
    }
  }
  ~StreamedAnswer() { close(); }
  StreamedAnswer(const StreamedAnswer&) = delete;
  StreamedAnswer& operator=(const StreamedAnswer&) = delete;

  // Reads until at least `count` events are in; false when the connection
  // ends first or stays silent for `silence_ms`.
  bool wait_for_events(size_t count, int silence_ms) {
    char buffer[4096];
    while (events() < count) {
      pollfd wait{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&wait, 1, silence_ms) <= 0) return false;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      text_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  size_t events() const {
    size_t count = 0;
    for (size_t at = text_.find("data: "); at != std::string::npos; at = text_.find("data: ", at + 1)) ++count;
    return count;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string text_;
};

// A streamed answer keeps coming while another container leaves the engine,
// even the one whose link had the lowest address on the bridge: a Linux
// bridge without an address of its own borrows that one, and another when
// that link goes, while the containers that stay keep sending to the address
// they learned by ARP; their packets are lost until ARP asks again, tens of
// seconds later, and the answer then comes in one burst.
TEST(DockerTestHost, AStreamedAnswerGoesOnWhileTheContainerWithTheLowestLinkAddressLeaves) {
  std::optional<DockerHost> host = DockerHost::from_state();
  ASSERT_TRUE(host.has_value()) << "the Docker test host did not start";
  std::optional<TestContainer> leaving;
  leaving.emplace(*host, ContainerSpec{"leaving", true, {}, {}, {"--served-model-name", "gone"}});
  ASSERT_EQ(leaving->error(), "");
  // Its link on this computer's side gets the lowest address a bridge port
  // may have, so that a bridge that borrows its ports' addresses takes it.
  const DockerRun peer = docker(*host, {"exec", leaving->name(), "cat", "/sys/class/net/eth0/iflink"});
  ASSERT_EQ(peer.code, 0) << peer.output;
  char link[IF_NAMESIZE] = {};
  ASSERT_NE(::if_indextoname(static_cast<unsigned>(std::stoul(peer.output)), link), nullptr) << peer.output;
  const std::string lowest = "ip link set dev " + std::string(link) + " address 02:00:00:00:00:01";
  ASSERT_EQ(std::system(lowest.c_str()), 0) << lowest;

  const int port = free_local_port();
  TestContainer staying(*host, {"staying", true, {port}, {}, {"--served-model-name", "stays"}});
  ASSERT_EQ(staying.error(), "");
  ASSERT_TRUE(wait_for_models(port, 20));
  // 1,000 tokens at the stand-in's 50 a second: it still streams when the
  // other container is gone. The first events came, so it sends to the bridge.
  StreamedAnswer answer(port, 1000);
  ASSERT_TRUE(answer.wait_for_events(3, 10000));
  leaving.reset();
  const size_t before = answer.events();
  EXPECT_TRUE(answer.wait_for_events(before + 25, 10000))
      << "the answer stopped after " << answer.events() << " events; where the staying container sends:\n"
      << docker(*host, {"exec", staying.name(), "cat", "/proc/net/arp"}).output;
}

}  // namespace
}  // namespace lumivex::testing_support
