/*
 * Builds Server records for the SSH test hosts by reading each host's port from a file under the
 * state folder's ssh subfolder. read_port turns a missing or unusable port file into an exception,
 * and server_on fills in the fixed loopback, root and test-key fields around that port.
 */
#include "support/ssh_host.h"

#include <fstream>
#include <stdexcept>

#include "support/test_paths.h"

namespace lumivex::testing_support {
namespace {

uint16_t read_port(const std::string& name) {
  const std::string path = test_state_dir() + "/ssh/" + name;
  std::ifstream in(path);
  unsigned long port = 0;
  // A missing or empty file fails the extraction, and 0 or anything above 65535 is refused, so the
  // cast below cannot truncate.
  if (!(in >> port) || port == 0 || port > 65535) {
    throw std::runtime_error("SSH test host is not up (no port in " + path + "); run the tests through ctest");
  }
  return static_cast<uint16_t>(port);
}

Server server_on(uint16_t port, const std::string& name) {
  Server server;
  std::string tail = std::to_string(port);
  // Pads the port into the id's last 12 digits, so each port gets its own id; for example, port
  // 2222 gives 00000000-0000-4000-8000-000000002222.
  server.id = "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
  server.name = name;
  server.kind = "remote";
  server.hostname = "127.0.0.1";
  server.port = port;
  server.username = "root";
  server.sshKeyPath = ssh_test_key_path();
  server.modelsDirectory = "~/models";
  return server;
}

}  // namespace

Server ssh_test_server() { return server_on(read_port("port"), "SSH test host"); }

Server ssh_test_server_without_docker() { return server_on(read_port("port_nodocker"), "SSH test host without Docker"); }

Server ssh_test_server_with_login_shell(const std::string& shell) {
  // For example, shell "zsh" reads the file port_zsh.
  return server_on(read_port("port_" + shell), "SSH test host with login shell " + shell);
}

std::string ssh_test_key_path() { return test_state_dir() + "/ssh/id_ed25519"; }

std::string remote_bin_dir() { return test_state_dir() + "/remote-bin"; }

std::string remote_home_dir() { return test_state_dir() + "/remote-home"; }

}  // namespace lumivex::testing_support
