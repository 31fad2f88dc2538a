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
// Thread-safety: may be called from any thread; the address cache is
// thread-safe and its lock is never held while ssh runs.
#pragma once

#include <cstdint>
#include <string>

#include "commands/app_state.h"
#include "settings/settings.h"

namespace lumivex {

// Where models served on this computer answer (and where the MLX server binds).
inline constexpr const char* kLocalApiHost = "127.0.0.1";

// The API address of a model published on `port` of `server`.
std::string model_endpoint(const AppState& state, const Server& server, uint16_t port);

}  // namespace lumivex
