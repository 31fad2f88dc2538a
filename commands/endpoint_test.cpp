// The one API address rule, against the real `ssh -G` reading an ssh
// configuration written for the test (it connects to nothing).
#include "commands/endpoint.h"

#include <gtest/gtest.h>

#include <fstream>

#include "settings/platform.h"
#include "support/test_folder.h"

namespace lumivex {
namespace {

using testing_support::TestFolder;

Server server(const std::string& kind, const std::string& hostname, const std::string& id) {
  Server s;
  s.id = id;
  s.kind = kind;
  s.hostname = hostname;
  s.username = "root";
  s.port = 2222;
  return s;
}

TEST(ModelEndpoint, OneHostRuleForEveryServer) {
  TestFolder tmp;
  const std::string config = tmp / "ssh_config";
  std::ofstream(config) << "Host gpubox\n  HostName 10.9.8.7\n  User alice\n";
  AppState state{tmp / "settings", host_platform_info(tmp / "settings"), Settings{}};
  state.ssh_addresses.use_config_file(config);

  struct Case {
    const char* what;
    Server server;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"this computer, whatever its host field says", server("local", "gpubox", "1"), "http://127.0.0.1:8001/v1"},
      {"an alias: the host ssh connects to", server("remote", " gpubox\t", "2"), "http://10.9.8.7:8001/v1"},
      {"a plain host name: itself", server("remote", "node7.lab", "3"), "http://node7.lab:8001/v1"},
  };
  for (const Case& c : cases) EXPECT_EQ(model_endpoint(state, c.server, 8001), c.expected) << c.what;
  EXPECT_EQ(model_endpoint(state, cases[1].server, 65535), "http://10.9.8.7:65535/v1");

  // A configuration ssh refuses: the host as written, trimmed.
  std::ofstream(config, std::ios::trunc) << "Host gpubox\n  Bogus yes\n";
  state.ssh_addresses.clear();
  EXPECT_EQ(model_endpoint(state, cases[1].server, 8001), "http://gpubox:8001/v1");
}

}  // namespace
}  // namespace lumivex
