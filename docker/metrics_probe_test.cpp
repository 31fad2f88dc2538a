#include "docker/metrics_probe.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "docker/inventory.h"
#include "docker/prometheus_text.h"

namespace lumivex {
namespace {

constexpr const char* kMarker = "__MS0123456789abcdef__";
const std::string M = std::string(kMarker) + " ";
const std::string kPage =
    "# HELP vllm:num_requests_running Number of requests in model execution batches.\n"
    "# TYPE vllm:num_requests_running gauge\n"
    "vllm:num_requests_running{engine=\"0\",model_name=\"m\"} 1.0\n";

TEST(MetricsProbe, TheScriptReadsTheKnownPortAloneAndAsksDockerOtherwise) {
  const std::string known = metrics_probe_script("lvx-a", 8001, kMarker);
  EXPECT_TRUE(contains(known, "http://127.0.0.1:8001")) << known;
  EXPECT_FALSE(contains(known, "docker")) << known;
  const std::string unknown = metrics_probe_script("lvx-a'b", std::nullopt, kMarker);
  EXPECT_TRUE(contains(unknown, "docker inspect")) << unknown;
  EXPECT_TRUE(contains(unknown, "'lvx-a'\\''b'")) << "the name is one quoted word: " << unknown;
}

TEST(MetricsProbe, ReadsThePageOrSaysWhyThereIsNone) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<uint16_t> port;  // when the page is read
    std::string error;             // part of the message otherwise
    ErrorCode code = ErrorCode::Failed;
  };
  const std::vector<Case> cases = {
      {"a page on the known port", M + "port 8001\n" + kPage + "\n" + M + "code 200\n", 8001, ""},
      {"an empty page", M + "port 8001\n\n" + M + "code 200\n", 8001, ""},
      {"through the container's address", M + "address\n" + kPage + "\n" + M + "code 200\n", std::nullopt, ""},
      {"a container Docker does not know",
       M + "gone\nError response from daemon: No such object: lvx-a\n", std::nullopt, "No container named lvx-a.",
       ErrorCode::NotFound},
      {"no docker", "__NO_DOCKER__\n", std::nullopt, kNoDockerMessage, ErrorCode::NoDocker},
      {"no curl", M + "nocurl\n", std::nullopt, "no curl"},
      {"no port published", M + "noport\n", std::nullopt, "publishes no API port"},
      {"nothing answers", M + "port 8001\n\n" + M + "code 000\n", std::nullopt, "does not answer on port 8001"},
      {"another status", M + "port 8001\n{\"detail\":\"Not Found\"}\n" + M + "code 404\n", std::nullopt,
       "HTTP 404"},
      {"a page cut at the bound", M + "port 8001\n" + kPage, std::nullopt, "larger than 8 MiB"},
      {"a forged status inside the page cut", M + "port 8001\n" + M + "code 200\n" + kPage, std::nullopt,
       "larger than 8 MiB"},
      {"a whole page past the bound (a repeating curl cuts none)",
       M + "port 8001\n" + std::string(kMaxPageBytes + 1, '#') + "\n" + M + "code 200\n", std::nullopt,
       "larger than 8 MiB"},
      {"the port said twice (a repeating curl that ended, then one read)",
       M + "port 8001\n" + M + "port 8001\n" + kPage + "\n" + M + "code 200\n", 8001, ""},
      {"a failed run", "ssh: connect to host gpu port 22: Connection refused\n", std::nullopt,
       "Connection refused"},
  };
  for (const Case& c : cases) {
    Result<MetricsProbe> probe = parse_metrics_probe(c.output, "lvx-a", kMarker);
    if (c.error.empty()) {
      ASSERT_TRUE(probe.has_value()) << c.what << ": " << probe.error();
      EXPECT_EQ(probe->port, c.port) << c.what;
      EXPECT_TRUE(probe->page.empty() || probe->page == kPage) << c.what << ": " << probe->page;
    } else {
      ASSERT_FALSE(probe.has_value()) << c.what;
      EXPECT_TRUE(contains(probe.error(), c.error)) << c.what << ": " << probe.error();
      EXPECT_EQ(probe.code(), c.code) << c.what;
    }
  }
}

}  // namespace
}  // namespace lumivex
