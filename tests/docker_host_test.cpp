// The Docker test host itself: the engine answers, the test image serves the
// name it is given on a published port, and it guards its API with a key the
// way vLLM does.
#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace lumivex::testing_support
