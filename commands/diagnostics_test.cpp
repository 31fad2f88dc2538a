// How the diagnostics read finished runs. The runs themselves, against real
// shells, SSH and Docker, are in tests/inspection_test.cpp.
#include "commands/diagnostics.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(Diagnostics, ConnectionResult) {
  Server local;
  local.kind = "local";
  Server remote;
  remote.kind = "remote";
  struct Case {
    const Server* server;
    ScriptOutput run;
    CheckResult expected;
  };
  const std::vector<Case> cases = {
      {&remote, {"CONNECTION_OK", 0}, {true, "Connected"}},
      {&local, {"CONNECTION_OK", 0}, {true, "Connected to this computer"}},
      {&remote, {"Welcome to the banner\nCONNECTION_OK", 1}, {true, "Connected"}},
      {&remote, {"  SSH command timed out \n", -1, RunEnd::TimedOut}, {false, "SSH command timed out"}},
      {&remote, {"root@h: Permission denied (publickey).\r\n", 255}, {false, "root@h: Permission denied (publickey)."}},
      {&local, {" \n\t", 0}, {false, "Connection test failed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_result(*c.server, c.run), c.expected) << c.run.output;
}

TEST(Diagnostics, DockerVersionResult) {
  struct Case {
    ScriptOutput run;
    CheckResult expected;
  };
  const std::vector<Case> cases = {
      {{"27.3.1", 0}, {true, "Docker 27.3.1"}},
      {{"27.3.1\n", 0}, {true, "Docker 27.3.1"}},
      {{"27.3.1\nWARNING: something\n", 0}, {false, "27.3.1\nWARNING: something"}},
      {{"27.3.1", 1}, {false, "27.3.1"}},
      {{"sh: 1: docker: not found\n", 127}, {false, "sh: 1: docker: not found"}},
      {{"", 0}, {false, "Docker is not available."}},
      {{"  \n", 1}, {false, "Docker is not available."}},
  };
  for (const Case& c : cases) EXPECT_EQ(docker_version_result(c.run), c.expected) << c.run.output;
}

TEST(Diagnostics, LocalModelsResult) {
  struct Case {
    std::string output;
    CheckResult expected;
  };
  const std::vector<Case> cases = {
      {R"({"object":"list","data":[{"id":"m1"},{"id":"m2"}]})", {true, "m1, m2"}},
      {"\n {\"data\":[{\"id\":7},{\"id\":\"m\"},\"x\",{}]} \n", {true, "m"}},
      {R"({"data":[]})", {false, "Invalid response from the local MLX server."}},
      {R"({"data":[{"id":7}]})", {false, "Invalid response from the local MLX server."}},
      {R"({"data":{"id":"m"}})", {false, "Invalid response from the local MLX server."}},
      {R"([1,2])", {false, "Invalid response from the local MLX server."}},
      {"null", {false, "Invalid response from the local MLX server."}},
      {"<html><body>502 Bad Gateway</body></html>", {false, "No local MLX server running"}},
      {"curl: (7) Failed to connect to 127.0.0.1 port 8080 after 0 ms: Connection refused",
       {false, "No local MLX server running"}},
      {"", {false, "No local MLX server running"}},
      {"Local command timed out", {false, "No local MLX server running"}},
  };
  for (const Case& c : cases) EXPECT_EQ(local_models_result(c.output), c.expected) << c.output;
}

TEST(Diagnostics, ContainerListResult) {
  struct Case {
    ScriptOutput run;
    std::string error;  // "" : a list
    size_t count = 0;
  };
  const std::vector<Case> cases = {
      {{"__STATUS__\n", 0}, "", 0},
      {{"", 0}, "", 0},
      {{"/a|true|i|||null\n__STATUS__\nCannot connect to the Docker daemon\n", 1}, "", 1},
      {{"__NO_DOCKER__\n", 3}, "Docker is not available on this machine."},
      {{"__NO_DOCKER__\n__STATUS__\n", 3}, "Docker is not available on this machine."},
      {{"  SSH command timed out\n", -1, RunEnd::TimedOut}, "Failed to discover containers: SSH command timed out"},
      {{"ssh: connect to host h port 22: Connection refused\r\n", 255},
       "Failed to discover containers: ssh: connect to host h port 22: Connection refused"},
      {{"", 255}, "Failed to discover containers: "},
  };
  for (const Case& c : cases) {
    Result<std::vector<ContainerInfo>> list = container_list_result(c.run);
    if (c.error.empty()) {
      ASSERT_TRUE(list.has_value()) << c.run.output << list.error();
      EXPECT_EQ(list->size(), c.count) << c.run.output;
    } else {
      ASSERT_FALSE(list.has_value()) << c.run.output;
      EXPECT_EQ(list.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace lumivex
