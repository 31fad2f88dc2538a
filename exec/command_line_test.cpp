/*
 * Checks the exact PATH and ssh argument lists that exec/command_line composes, case by case
 * against literal expected values, so any change in option order, quoting or trimming shows up
 * here. The remote helper builds the Server each ssh case starts from. ScopedEnv pins HOME
 * wherever a key path with a leading tilde must expand to a known folder.
 */
#include "exec/command_line.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace lumivex {
namespace {

TEST(ComposeLocalPath, KeepsEntriesAndAppendsMissingDefaults) {
  const std::string defaults = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  // Worked cases: ":::" holds only empty entries and gives the defaults alone. "/x:/x:/bin" keeps
  // the duplicate /x and skips only /bin. "/bin/" does not count as /bin, so /bin is still
  // appended. A single byte that is not valid UTF-8 discards the whole inherited value.
  const Case cases[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {":::", defaults},
      {"/usr/bin:/bin:/usr/sbin:/sbin", "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin"},
      {"/a::/b:", "/a:/b:" + defaults},
      {"/x:/x:/bin", "/x:/x:/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/usr/sbin:/sbin"},
      {"/bin/:/usr/bin", "/bin/:/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin:/usr/sbin:/sbin"},  // exact match only
      {"/opt/\xC3\xA9t\xC3\xA9", "/opt/\xC3\xA9t\xC3\xA9:" + defaults},
      {"/bad\xFF:/usr/bin", defaults},  // not valid text: starts from empty
  };
  for (const Case& c : cases) EXPECT_EQ(compose_local_path(c.in), c.out) << testing::PrintToString(c.in);
}

// Builds a remote Server from raw, untrimmed fields, so the cases below can check the trimming
// done by the functions under test; the port defaults to 22.
Server remote(std::string host, std::string user, std::string key, uint16_t port = 22) {
  Server s;
  s.kind = "remote";
  s.hostname = std::move(host);
  s.username = std::move(user);
  s.sshKeyPath = std::move(key);
  s.port = port;
  return s;
}

TEST(SshArguments, ExactListWithoutKey) {
  // The user and key are whitespace only, so they count as empty: there is no IdentitiesOnly or
  // -i, and the destination is the trimmed host alone. The script's own quotes come out as '\''
  // and its newline stays inside the quoted word.
  const std::vector<std::string> expected = {
      "-p", "22", "-o", "BatchMode=yes", "-o", "ConnectTimeout=7", "-o", "ServerAliveInterval=5",
      "-o", "ServerAliveCountMax=2", "-o", "StrictHostKeyChecking=accept-new", "--", "gpu1", "exec /bin/sh -c 'echo '\\''a b'\\''\nexit 3'"};
  EXPECT_EQ(ssh_arguments(remote(" gpu1 ", " \t", " \n "), "echo 'a b'\nexit 3"), expected);
}

TEST(SshArguments, KeyAddsIdentitiesOnlyAndExpandedPath) {
  testing_support::ScopedEnv home("HOME", "/home/tester");
  // A host starting with "-" still lands after "--" and behind "ops@", so ssh cannot read it as an
  // option. The key path is trimmed and its "~" expanded with the HOME set above.
  const auto args = ssh_arguments(remote("-oProxyCommand=x", " ops ", "  ~/.ssh/id_ed25519 ", 2222), "true");
  const std::vector<std::string> expected = {
      "-p", "2222", "-o", "BatchMode=yes", "-o", "ConnectTimeout=7", "-o", "ServerAliveInterval=5",
      "-o", "ServerAliveCountMax=2", "-o", "StrictHostKeyChecking=accept-new",
      "-o", "IdentitiesOnly=yes", "-i", "/home/tester/.ssh/id_ed25519",
      "--", "ops@-oProxyCommand=x", "exec /bin/sh -c 'true'"};
  EXPECT_EQ(args, expected);
}

// The master gets every option of a run of its own; a session over it adds
// only the socket, so a fallback connection checks the same things; so does
// a port forward, which has a connection of its own.
TEST(SshArguments, MasterAndSessionKeepTheConnectionOptions) {
  testing_support::ScopedEnv home("HOME", "/home/tester");
  const Server server = remote("gpu1", "ops", "~/k", 2222);
  const std::vector<std::string> options = {
      "-p", "2222", "-o", "BatchMode=yes", "-o", "ConnectTimeout=7", "-o", "ServerAliveInterval=5",
      "-o", "ServerAliveCountMax=2", "-o", "StrictHostKeyChecking=accept-new",
      "-o", "IdentitiesOnly=yes", "-i", "/home/tester/k"};
  // Appends a tail to the shared options, so each list below must begin with exactly the same
  // options in the same order.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = options;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(ssh_master_arguments(server, "/tmp/d/3-%C", 60),
            with({"-o", "ControlMaster=yes", "-o", "ControlPath=/tmp/d/3-%C", "-o", "ControlPersist=60", "-N", "-f",
                  "--", "ops@gpu1"}));
  EXPECT_EQ(ssh_session_arguments(server, "echo hi", "/tmp/d/3-abc"),
            with({"-o", "ControlMaster=no", "-o", "ControlPath=/tmp/d/3-abc", "--", "ops@gpu1", "exec /bin/sh -c 'echo hi'"}));
  // ControlPath=none keeps a master from the user's own configuration out of the forward, and -E
  // names the message file.
  EXPECT_EQ(ssh_forward_arguments(server, 40123, 8001, "/tmp/f/1.log"),
            with({"-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", "ExitOnForwardFailure=yes", "-E",
                  "/tmp/f/1.log", "-N", "-L", "127.0.0.1:40123:127.0.0.1:8001", "--", "ops@gpu1"}));
  // With an empty message file there is no -E. Ports 1 and 65535, the ends of the uint16_t range,
  // still print in decimal, and the -L value sits third from the end, before "--" and the
  // destination.
  EXPECT_EQ(ssh_forward_arguments(server, 1, 65535, "").back(), "ops@gpu1");
  EXPECT_EQ(ssh_forward_arguments(server, 1, 65535, "").end()[-3], "127.0.0.1:1:127.0.0.1:65535");
  // The control command carries none of the server's options, only BatchMode, the socket and a
  // fixed destination word.
  EXPECT_EQ(ssh_control_arguments("/tmp/d/3-abc", "stop"),
            (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ControlPath=/tmp/d/3-abc", "-O", "stop", "--",
                                      "lumivex-master"}));
}

// A user of spaces alone leaves the bare host. A host starting with "-" passes through unchanged
// here, since the argument lists put "--" before it.
TEST(SshDestination, TrimsUserAndHost) {
  struct Case {
    std::string host, user, dest;
  };
  const Case cases[] = {
      {"gpu1", "", "gpu1"},
      {"  gpu1  ", "   ", "gpu1"},
      {" gpu1.lan ", " alice ", "alice@gpu1.lan"},
      {"10.0.0.5", "bob", "bob@10.0.0.5"},
      {"-leading", "", "-leading"},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh_destination(remote(c.host, c.user, "")), c.dest) << c.host << "|" << c.user;
}

}  // namespace
}  // namespace lumivex
