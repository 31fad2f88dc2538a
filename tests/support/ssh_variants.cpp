/*
 * Builds a Server record for one key variant of the second SSH test host, using the port and user
 * files the host leaves in the sshvariants state folder.
 */
#include "support/ssh_variants.h"

#include <fstream>

#include "support/test_paths.h"

namespace lumivex::testing_support {
namespace {

// Yields an empty string when the file is missing or empty.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::optional<Server> ssh_variant_server(const std::string& variant, const std::string& id) {
  const std::string dir = test_state_dir() + "/sshvariants";
  const std::string port = first_line(dir + "/port");
  const std::string user = first_line(dir + "/user");
  // An empty port or user means the host did not start.
  if (port.empty() || user.empty()) return std::nullopt;
  Server server;
  server.id = id;
  server.name = "ssh " + variant;
  server.kind = "remote";
  server.hostname = "127.0.0.1";
  // std::stoi throws when the port line does not start with a number.
  server.port = static_cast<uint16_t>(std::stoi(port));
  server.username = user;
  // Each variant logs in with its own key, for example keys/no-docker.
  server.sshKeyPath = dir + "/keys/" + variant;
  server.modelsDirectory = "/tmp";
  return server;
}

}  // namespace lumivex::testing_support
