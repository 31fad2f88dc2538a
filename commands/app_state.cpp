#include "commands/app_state.h"

#include "base/uuid.h"

namespace lumivex {

Result<Server> find_server(const AppState& state, const std::string& server_id) {
  std::optional<std::string> id = normalize_uuid(server_id);
  if (!id) return fail(ErrorCode::InvalidArguments, "Invalid server id.");
  // The copy is taken under the settings lock; the walk works on the copy, so
  // the lock is never held longer than the copy takes.
  Settings settings = state.settings();
  for (const Server& server : settings.servers) {
    if (server.id == *id) return server;
  }
  return fail(ErrorCode::NotFound, "Server not found. Add one in Settings.");
}

}  // namespace lumivex
