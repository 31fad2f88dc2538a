// ssh -G through the real ssh client, with ssh configurations written for the
// test (production reads the user's own).
#include "exec/ssh_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "exec/shell_runner.h"
#include "support/temp_dir.h"

namespace lumivex {
namespace {

using testing_support::TempDir;

// ssh -G runs on this computer; no connection is made.
Runner& local_runner() {
  static ShellRunner runner;
  return runner;
}

Server remote(const std::string& hostname, const std::string& username = "", uint16_t port = 22) {
  Server server;
  server.id = "5f0c7c1e-8f7e-4b55-9d35-0d1f6f3c2a10";
  server.kind = "remote";
  server.hostname = hostname;
  server.username = username;
  server.port = port;
  return server;
}

// An ssh configuration file in a temporary folder.
class SshConfig {
 public:
  explicit SshConfig(const std::string& text) : path_(dir_.path() + "/config") { write(text); }
  void write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

const char* kAliases =
    "Host gpubox\n"
    "  HostName 10.20.30.40\n"
    "  User alice\n"
    "  Port 2200\n"
    "Host *.lab\n"
    "  HostName %h.example.org\n";

TEST(SshResolveArguments, SameDestinationAndPortAsARun) {
  EXPECT_EQ(ssh_resolve_arguments(remote(" gpubox ", " bob ", 2222), ""),
            (std::vector<std::string>{"-G", "-p", "2222", "--", "bob@gpubox"}));
  EXPECT_EQ(ssh_resolve_arguments(remote("gpubox"), "/tmp/c"),
            (std::vector<std::string>{"-F", "/tmp/c", "-G", "-p", "22", "--", "gpubox"}));
}

TEST(ParseSshConfigDump, Cases) {
  struct Case {
    const char* output;
    std::optional<SshAddress> expected;  // nullopt: refused
  };
  const Case cases[] = {
      {"host gpubox\nuser alice\nhostname 10.0.0.1\nport 2200\naddressfamily any\n", SshAddress{"10.0.0.1", "alice", 2200}},
      {"hostname h\r\nuser u\r\nport 22\r\n", SshAddress{"h", "u", 22}},
      // The first line of each key counts; stderr text appended after it does not.
      {"hostname h\nuser u\nport 22\nhostname evil\n", SshAddress{"h", "u", 22}},
      {"user u\nport 22\n", std::nullopt},
      {"hostname h\nport 22\n", std::nullopt},
      {"hostname h\nuser u\n", std::nullopt},
      {"hostname h\nuser u\nport 0\n", std::nullopt},
      {"hostname h\nuser u\nport 65536\n", std::nullopt},
      {"hostname h\nuser u\nport 22x\n", std::nullopt},
      {"hostname \nuser u\nport 22\n", std::nullopt},
      {"hostname a b\nuser u\nport 22\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<SshAddress> parsed = parse_ssh_config_dump(c.output);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.output << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.output;
    } else {
      EXPECT_FALSE(parsed) << c.output;
      EXPECT_FALSE(parsed.error().empty());
    }
  }
  EXPECT_FALSE(parse_ssh_config_dump(std::string(2 << 20, 'x')));
}

TEST(ResolveSshAddress, AliasesResolveAsSshWouldConnect) {
  const SshConfig config(kAliases);
  Result<SshAddress> alias = resolve_ssh_address(local_runner(), remote("gpubox"), config.path());
  ASSERT_TRUE(alias) << alias.error();
  // The configured host name and user; the port is the server's, since runs
  // pass it on ssh's command line, which wins over the configuration.
  EXPECT_EQ(*alias, (SshAddress{"10.20.30.40", "alice", 22}));

  Result<SshAddress> with_user = resolve_ssh_address(local_runner(), remote("gpubox", "bob", 2222), config.path());
  ASSERT_TRUE(with_user) << with_user.error();
  EXPECT_EQ(*with_user, (SshAddress{"10.20.30.40", "bob", 2222}));

  Result<SshAddress> pattern = resolve_ssh_address(local_runner(), remote("node7.lab", "bob"), config.path());
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(pattern->hostname, "node7.lab.example.org");

  Result<SshAddress> plain = resolve_ssh_address(local_runner(), remote("192.168.5.6", "carol", 22), config.path());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (SshAddress{"192.168.5.6", "carol", 22}));
}

TEST(ResolveSshAddress, BrokenOrHangingConfigurationFailsWithSshText) {
  const SshConfig broken("Host gpubox\n  NoSuchKeyword yes\n");
  Result<SshAddress> refused = resolve_ssh_address(local_runner(), remote("gpubox"), broken.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("nosuchkeyword"), std::string::npos) << refused.error();

  // A Match exec that never returns is cut off at the time limit.
  const SshConfig hanging("Match exec \"sleep 60\"\n  HostName never\n");
  const auto start = std::chrono::steady_clock::now();
  Result<SshAddress> stalled = resolve_ssh_address(local_runner(), remote("gpubox"), hanging.path());
  EXPECT_FALSE(stalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(SshAddressCache, KeepsEntriesUntilFieldsChangeOrCleared) {
  const SshConfig config("Host gpubox\n  HostName 10.0.0.1\n");
  SshAddressCache cache(local_runner(), config.path());
  Server server = remote("gpubox", "bob");
  ASSERT_EQ(cache.get(server)->hostname, "10.0.0.1");

  // The configuration changes: the cached address stays...
  config.write("Host gpubox\n  HostName 10.0.0.2\n");
  EXPECT_EQ(cache.get(server)->hostname, "10.0.0.1");
  // ...until the server's connection fields change...
  server.port = 2222;
  Result<SshAddress> changed = cache.get(server);
  EXPECT_EQ(changed->hostname, "10.0.0.2");
  EXPECT_EQ(changed->port, 2222);
  // ...or the cache is cleared (settings saved).
  config.write("Host gpubox\n  HostName 10.0.0.3\n");
  EXPECT_EQ(cache.get(server)->hostname, "10.0.0.2");
  cache.clear();
  EXPECT_EQ(cache.get(server)->hostname, "10.0.0.3");

  // Entries of different servers are separate.
  Server other = remote("gpubox");
  other.id = "0b8e8d52-3c1a-4d5e-9f00-6a7b8c9d0e1f";
  config.write("Host gpubox\n  HostName 10.0.0.4\n");
  EXPECT_EQ(cache.get(other)->hostname, "10.0.0.4");
  EXPECT_EQ(cache.get(server)->hostname, "10.0.0.3");
}

TEST(SshAddressCache, EntriesExpire) {
  const SshConfig config("Host gpubox\n  HostName 10.0.0.1\n");
  SshAddressCache cache(local_runner(), config.path(), std::chrono::seconds(0));
  const Server server = remote("gpubox");
  ASSERT_EQ(cache.get(server)->hostname, "10.0.0.1");
  config.write("Host gpubox\n  HostName 10.0.0.9\n");
  EXPECT_EQ(cache.get(server)->hostname, "10.0.0.9");
}

}  // namespace
}  // namespace lumivex
