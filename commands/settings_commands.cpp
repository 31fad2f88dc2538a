#include "base/version.h"
#include "commands/command_table.h"
#include "commands/server_form.h"
#include "docker/launch_plan.h"
#include "exec/ssh_master.h"
#include "settings/settings_json.h"
#include "settings/settings_store.h"

namespace lumivex {

namespace {

// A refusal of the settings record, its field pointing into the command's
// arguments, where the record is the key "settings".
Error settings_refusal(Error error) {
  if (!error.field.empty()) error.field = "/settings" + error.field;
  return error;
}

}  // namespace

void apply_connection_changes(AppState& state, const Settings& before, const Settings& after) {
  // A master keeps the host key, user and key it was opened with: a server
  // whose connection changed, or that is gone, must connect afresh. So do
  // its port forwards, which the next look at its models opens again.
  for (const Server& old : before.servers) {
    if (old.is_local()) continue;
    bool kept = false;
    for (const Server& now : after.servers) kept = kept || (now.id == old.id && same_ssh_connection(now, old));
    if (kept) continue;
    state.ssh_connections.close(old);
    state.port_forwards.close(old.id);
    state.watch_sessions.close(old.id);
  }
  state.ssh_connections.set_reuse(after.reuseSshConnections);
}

namespace {

// Decodes, checks and stores the settings record `value`, and applies what
// changed to the SSH connections; answers the stored record.
Result<Json> save_settings_command(AppState& state, const Json& value) {
  // A settings object that does not decode is refused like any other bad
  // argument: before anything is checked or written.
  Result<Settings> decoded = settings_from_json(value);
  if (!decoded) {
    return fail(ErrorCode::InvalidArguments,
                "Invalid arguments for command save_settings: key settings is invalid: " + decoded.error());
  }
  // Argument texts are read as words at every start; one that cannot be is
  // refused here already, naming its field.
  if (Status words = check_launch_arguments(*decoded); !words) return settings_refusal(words.failure());
  // An entry that keeps both global values says nothing.
  std::erase_if(decoded->modelSettings,
                [](const ModelLaunchSettings& entry) { return !entry.extraArgs && !entry.gpus; });
  const Settings before = state.settings();
  Result<Settings> stored = save_settings(state, std::move(decoded).value());
  if (!stored) return settings_refusal(stored.failure());
  apply_connection_changes(state, before, *stored);
  // Saved settings may have changed a host; resolve aliases anew.
  state.ssh_addresses.clear();
  return settings_to_json(*stored);
}

}  // namespace

CommandList settings_commands() {
  return {
      // The host facts and the product version.
      {"platform_info", {}, Runs::Sync,
       [](AppState& state, const Json&) -> CommandResult {
         Json info = platform_info_to_json(state.platform);
         info["version"] = product_version();
         return info;
       }},
      {"get_settings", {}, Runs::Sync,
       [](AppState& state, const Json&) -> CommandResult { return settings_to_json(state.settings()); }},
      // Why the settings file could not be used at start, while it still waits
      // to be kept as a backup by the next save: {file, reason, backup}, else null.
      {"settings_load_problem", {}, Runs::Sync,
       [](AppState& state, const Json&) -> CommandResult {
         std::optional<std::string> reason = settings_load_problem(state.config_dir);
         if (!reason) return Json(nullptr);
         const std::string dir = state.config_dir + "/";
         return Json::object(
             {{"file", dir + kSettingsFileName}, {"reason", *reason}, {"backup", dir + kSettingsBackupName}});
       }},
      {"save_settings", {{"settings", ArgType::SettingsObject}}, Runs::Sync,
       [](AppState& state, const Json& args) { return answer(save_settings_command(state, args.at("settings"))); }},
      // The server form's checks.
      {"check_key_path", {{"path", ArgType::Text}}, Runs::Sync,
       [](AppState&, const Json& args) -> CommandResult {
         const KeyFileCheck check = check_key_file(text_arg(args, "path"));
         const auto text_or_null = [](const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); };
         return Json{{"path", check.path},
                     {"usable", check.usable},
                     {"problem", text_or_null(check.problem)},
                     {"warning", text_or_null(check.warning)}};
       }},
      {"resolve_server_address", {{"serverId", ArgType::Text}}, Runs::Task,
       [](AppState& state, const Json& args) { return answer(resolve_server(state, text_arg(args, "serverId"))); }},
  };
}

}  // namespace lumivex
