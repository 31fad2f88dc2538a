#include "commands/hub_token.h"

#include <mutex>

#include "commands/command_table.h"
#include "commands/downloads.h"

namespace lumivex {

namespace {

// A token given while no keychain can hold it, until a download takes it.
std::mutex memory_mutex;
std::optional<std::string> memory_token;

}  // namespace

Result<std::optional<std::string>> hub_token_for_download(AppState& state, bool consume) {
  (void)state;
  std::lock_guard lock(memory_mutex);
  std::optional<std::string> token = memory_token;
  if (consume) memory_token.reset();
  return token;
}

CommandList hub_token_commands() {
  return {
      {"set_hub_token", {{"token", ArgType::Text}}, Runs::Task,
       [](AppState&, const Json& args) -> CommandResult {
         Result<std::string> token = check_hub_token(args.at("token").get<std::string>());
         if (!token) return token.failure();
         std::lock_guard lock(memory_mutex);
         memory_token = *token;
         return Json{{"stored", true}, {"keychainAvailable", false}};
       }},
      {"clear_hub_token", {}, Runs::Task,
       [](AppState&, const Json&) -> CommandResult {
         std::lock_guard lock(memory_mutex);
         memory_token.reset();
         return Json{{"stored", false}, {"keychainAvailable", false}};
       }},
      {"hub_token_status", {}, Runs::Task,
       [](AppState&, const Json&) -> CommandResult {
         std::lock_guard lock(memory_mutex);
         return Json{{"stored", memory_token.has_value()}, {"keychainAvailable", false}};
       }},
  };
}

}  // namespace lumivex
