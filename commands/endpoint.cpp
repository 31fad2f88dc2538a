#include "commands/endpoint.h"

#include "base/text.h"

namespace lumivex {
namespace {

std::string endpoint_at(const std::string& host, uint16_t port) {
  return "http://" + host + ":" + std::to_string(port) + "/v1";
}

// The host of the server's API addresses, after the rule in the header.
std::string endpoint_host(const AppState& state, const Server& server) {
  if (server.is_local()) return kLocalApiHost;
  Result<SshAddress> address = state.ssh_addresses.get(server);
  // When the ssh lookup fails, the record's hostname is used with surrounding whitespace trimmed.
  return address ? address->hostname : trim_whitespace(server.hostname);
}

}  // namespace

std::string model_endpoint(const AppState& state, const Server& server, uint16_t port) {
  return endpoint_at(endpoint_host(state, server), port);
}

std::optional<std::string> published_endpoint(const AppState& state, const Server& server, uint16_t port,
                                              bool loopback, bool running) {
  if (!loopback || server.is_local()) return model_endpoint(state, server, port);
  // Only a running container may open a forward; otherwise an already open forward is looked up,
  // and when there is none the container has no address.
  const std::optional<uint16_t> local =
      running ? state.port_forwards.ensure(server, port) : state.port_forwards.find(server, port);
  if (!local) return std::nullopt;
  return endpoint_at(kLocalApiHost, *local);
}

std::optional<std::string> container_endpoint(const AppState& state, const Server& server,
                                              const ContainerInfo& container) {
  if (container.hostPorts.empty()) return std::nullopt;
  return published_endpoint(state, server, container.hostPorts.front(), container.loopbackOnly, container.running);
}

}  // namespace lumivex
