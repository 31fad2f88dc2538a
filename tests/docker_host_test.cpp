// The Docker test host itself: the engine answers, the test image serves the
// name it is given, and a published port is reachable on 127.0.0.1.
#include <gtest/gtest.h>

#include "support/docker_host.h"

namespace lumivex::testing_support {
namespace {

TEST(DockerTestHost, ImageServesItsNameOnAPublishedPort) {
  std::optional<DockerHost> host = DockerHost::from_state();
  ASSERT_TRUE(host.has_value()) << "the Docker test host did not start";
  const int port = free_local_port();
  TestContainer container(*host, {"serve", true, {port}, {}, {"--model", "/model", "--served-model-name", "m-1"}});
  ASSERT_EQ(container.error(), "");
  ASSERT_TRUE(wait_for_models(port, 20));
  DockerRun reply = docker(*host, {"exec", container.name(), "cat", "/www/v1/models"});
  EXPECT_EQ(reply.output, R"({"object":"list","data":[{"id":"m-1","object":"model"}]})");
}

}  // namespace
}  // namespace lumivex::testing_support
