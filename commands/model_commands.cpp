/*
 * Builds the command-table entries for model work. Each entry names a command, the typed arguments
 * it takes and that it runs as a task, and gives a lambda that reads those arguments out of the
 * JSON by name and hands them to the matching model function, wrapping its result with answer.
 * Some entries add a fourth element that yields a label string: either always_changes with a fixed
 * label, or a lambda that looks at the arguments and returns a label or an empty string.
 */
#include "commands/command_table.h"
#include "commands/container_control.h"
#include "commands/discovery.h"
#include "commands/estimate_fit.h"
#include "commands/model_launch.h"
#include "commands/remove_model.h"
#include "commands/start_model.h"
#include "commands/mlx_server.h"
#include "commands/model_fix.h"
#include "commands/model_status.h"
#include "commands/log_follow.h"

namespace lumivex {

namespace {

// Argument shapes shared by several entries: one server, a model folder on a server, or a named
// container on a server; entries with other shapes spell theirs out inline.
const std::vector<ArgSpec> kServerArg = {{"serverId", ArgType::Text}};
const std::vector<ArgSpec> kModelArgs = {{"serverId", ArgType::Text}, {"model", ArgType::Text}};
const std::vector<ArgSpec> kContainerArgs = {{"serverId", ArgType::Text}, {"name", ArgType::Text}};

}  // namespace

CommandList model_commands() {
  return {
      {"discover_models", kServerArg, Runs::Task,
       [](AppState& state, const Json& args) { return answer(discover_models(state, text_arg(args, "serverId"))); }},
      // A pull of the model's image runs inside its start.
      {"start_model", kModelArgs, Runs::Task,
       [](AppState& state, const Json& args) {
         // start_model and apply_model_fix carry the same "a model start" label, since the fix
         // ends by calling start_model.
         return answer(start_model(state, text_arg(args, "serverId"), text_arg(args, "model")));
       },
       always_changes("a model start")},
      {"plan_model", kModelArgs, Runs::Task,
       [](AppState& state, const Json& args) {
         return answer(plan_model(state, text_arg(args, "serverId"), text_arg(args, "model")));
       }},
      {"estimate_fit", kModelArgs, Runs::Task,
       [](AppState& state, const Json& args) {
         return answer(estimate_fit(state, text_arg(args, "serverId"), text_arg(args, "model")));
       }},
      {"pull_progress", kServerArg, Runs::Task,
       [](AppState& state, const Json& args) { return answer(pull_progress(state, text_arg(args, "serverId"))); }},
      {"stop_local_model", {}, Runs::Task,
       [](AppState& state, const Json&) { return CommandResult(Json(stop_local_model(state))); }},
      {"remove_model", kModelArgs, Runs::Task,
       [](AppState& state, const Json& args) {
         return answer(remove_model(state, text_arg(args, "serverId"), text_arg(args, "model")));
       },
       always_changes("a model removal")},
      {"container_action",
       {{"serverId", ArgType::Text}, {"name", ArgType::Text}, {"action", ArgType::Text}},
       Runs::Task,
       [](AppState& state, const Json& args) {
         return answer(
             container_action(state, text_arg(args, "serverId"), text_arg(args, "name"), text_arg(args, "action")));
       },
       [](const Json& args) -> std::string {
         // Only action "remove" gets a label; any other action, a missing action (the null default
         // never equals "remove") or non-object arguments give the empty string.
         const bool removal = args.is_object() && args.value("action", Json()) == "remove";
         return removal ? "a container removal" : "";
       }},
      // Writes the folder's settings, removes its failed container and starts it again.
      {"apply_model_fix", kModelArgs, Runs::Task,
       [](AppState& state, const Json& args) {
         return answer(apply_model_fix(state, text_arg(args, "serverId"), text_arg(args, "model")));
       },
       always_changes("a model start")},
      {"model_status", kContainerArgs, Runs::Task,
       [](AppState& state, const Json& args) {
         return answer(model_status(state, text_arg(args, "serverId"), text_arg(args, "name")));
       }},
      {"follow_logs",
       {{"serverId", ArgType::Text}, {"name", ArgType::Text}, {"since", ArgType::Text}, {"tail", ArgType::OptionalUInt32}},
       Runs::Task,
       [](AppState& state, const Json& args) {
         // since is required text, while tail is declared OptionalUInt32, so it is read with
         // optional_uint_arg and may be absent.
         return answer(follow_logs(state, text_arg(args, "serverId"), text_arg(args, "name"), text_arg(args, "since"),
                                   optional_uint_arg(args, "tail")));
       }},
      {"container_logs",
       {{"serverId", ArgType::Text}, {"name", ArgType::Text}, {"tail", ArgType::OptionalUInt32}},
       Runs::Task,
       [](AppState& state, const Json& args) {
         return answer(container_logs(state, text_arg(args, "serverId"), text_arg(args, "name"),
                                      optional_uint_arg(args, "tail")));
       }},
  };
}

}  // namespace lumivex
