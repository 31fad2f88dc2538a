/*
 * Backs the server form with checks made on this computer. check_key_file sorts a written SSH key
 * path into usable, warning or problem by its file status and read permission. file_dialog_folder
 * picks where a file dialog opens. resolve_server answers a server's shown address, a fixed local
 * host for the local server and otherwise the state's SSH address cache.
 */
#include "commands/server_form.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "commands/endpoint.h"
#include "exec/quoting.h"

namespace lumivex {

KeyFileCheck check_key_file(const std::string& written) {
  KeyFileCheck check;
  // A blank path is usable at once, with an empty path, problem and warning.
  if (is_blank(written)) {
    check.usable = true;
    return check;
  }
  check.path = expand_key_path(written);
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(check.path, error);
  // not_found is tested before the error code, so a missing path, or a link to one since status
  // follows links, is only a warning.
  if (status.type() == fs::file_type::not_found) {
    check.warning = "There is no file " + check.path + " on this computer; ssh goes on without it.";
  } else if (error) {
    check.problem = check.path + " cannot be read: " + error.message() + ".";
  } else if (status.type() == fs::file_type::directory) {
    check.problem = check.path + " is a folder; choose the private key file inside it.";
  } else if (status.type() != fs::file_type::regular) {
    check.problem = check.path + " is not a key file.";
  } else if (::access(check.path.c_str(), R_OK) != 0) {
    check.problem = check.path + " cannot be read by this user.";
  } else {
    check.usable = true;
  }
  return check;
}

std::string file_dialog_folder(const std::string& requested) {
  const std::string folder = expand_key_path(requested);
  std::error_code error;
  // An empty request, a missing folder or a failed check all fall back to the home folder.
  if (!folder.empty() && std::filesystem::is_directory(folder, error)) return folder;
  return home_directory();
}

Result<Json> resolve_server(AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (server->is_local()) return Json{{"hostname", kLocalApiHost}, {"user", nullptr}, {"port", nullptr}};
  Result<SshAddress> address = state.ssh_addresses.get(*server);
  if (!address) return address.failure();
  return Json{{"hostname", address->hostname}, {"user", address->user}, {"port", address->port}};
}

}  // namespace lumivex
