/*
 * Wires the Hub token into the command table and into downloads, both through AppState's hub_token
 * keeper. Downloads read the token through for_request. The three commands answer only the status
 * pair from status_json, so no command result carries the token itself.
 */
#include "commands/hub_token.h"

#include "commands/command_table.h"
#include "commands/downloads.h"

namespace lumivex {

namespace {

// Builds the two-field answer all three commands share, e.g. {stored: true, keychainAvailable:
// false} after a set on a computer without a keychain.
Json status_json(const HubTokenStatus& status) {
  return Json{{"stored", status.stored}, {"keychainAvailable", status.keychainAvailable}};
}

}  // namespace

Result<std::optional<std::string>> hub_token_for_download(AppState& state, bool consume) {
  return state.hub_token.for_request(consume);
}

CommandList hub_token_commands() {
  return {
      {"set_hub_token", {{"token", ArgType::Text}}, Runs::Task,
       [](AppState& state, const Json& args) -> CommandResult {
         // The token is checked before it reaches the keeper; a rejected token returns
         // check_hub_token's failure and nothing is stored.
         Result<std::string> token = check_hub_token(args.at("token").get<std::string>());
         if (!token) return token.failure();
         Result<HubTokenStatus> status = state.hub_token.set(*token);
         if (!status) return status.failure();
         return status_json(*status);
       }},
      {"clear_hub_token", {}, Runs::Task,
       [](AppState& state, const Json&) -> CommandResult {
         Result<HubTokenStatus> status = state.hub_token.clear();
         if (!status) return status.failure();
         return status_json(*status);
       }},
      {"hub_token_status", {}, Runs::Task,
       [](AppState& state, const Json&) -> CommandResult { return status_json(state.hub_token.status()); }},
  };
}

}  // namespace lumivex
