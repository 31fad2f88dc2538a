// A model's API address, the one place that says where a served model
// answers: "http://HOST:PORT/v1" for the server record and the port the model
// is published on. Discovery, the starts (Docker and MLX), the model status,
// the container list and whatever later shows or calls an API address take it
// from here, so one server never shows two addresses for one model.
//
// The host rule: a local server's models answer on 127.0.0.1; a remote
// server's on its host as ssh resolves it (`ssh -G`, through the state's
// address cache), so an alias of the user's ssh configuration becomes the
// HostName that a browser or an API client on this computer can reach too.
// When ssh cannot resolve it, the host as written (trimmed) is used.
//
// A container published on the server's loopback address only (access "this
// computer only") is reached from here through a port forward over SSH
// (exec/ssh_forward.h): on a remote server its address is the forward's end
// on this computer's 127.0.0.1, opened when the container is first seen
// running and kept while Lumivex runs.
//
// Thread-safety: may be called from any thread; the address cache is
// thread-safe and its lock is never held while ssh runs.
#pragma once

#include <cstdint>
#include <string>

#include <optional>

#include "commands/app_state.h"
#include "docker/inventory.h"
#include "settings/settings.h"

namespace lumivex {

// Where models served on this computer answer (and where the MLX server binds).
inline constexpr const char* kLocalApiHost = "127.0.0.1";

// The API address of a model published on `port` of `server`.
std::string model_endpoint(const AppState& state, const Server& server, uint16_t port);

// The API address of a model container published on `port` of `server`,
// bound to the server's loopback address only when `loopback`: on a remote
// server, the address of its forward, opened when `running` and none is
// open yet; nothing when no forward is open (or can be).
std::optional<std::string> published_endpoint(const AppState& state, const Server& server, uint16_t port,
                                              bool loopback, bool running = true);

// The API address of `container` on `server` (its first host port, after
// published_endpoint); nothing when it publishes no port.
std::optional<std::string> container_endpoint(const AppState& state, const Server& server,
                                              const ContainerInfo& container);

}  // namespace lumivex
