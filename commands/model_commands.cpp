#include "commands/command_table.h"
#include "commands/container_control.h"
#include "commands/discovery.h"
#include "commands/estimate_fit.h"
#include "commands/model_launch.h"
#include "commands/remove_model.h"
#include "commands/start_model.h"
#include "commands/mlx_server.h"
#include "commands/model_status.h"
#include "commands/log_follow.h"

namespace lumivex {

namespace {

CommandResult text_answer(Result<std::string> result) {
  if (!result) return result.failure();
  return Json(*result);
}

std::string text_arg(const Json& args, const char* key) { return args.at(key).get<std::string>(); }

}  // namespace

void register_model_commands(CommandTable& table) {
  table.add({"discover_models", {{"serverId", ArgType::Text}}, Runs::Task,
             [](AppState& state, const Json& args) -> CommandResult {
               Result<DiscoveryRecord> record = discover_models(state, text_arg(args, "serverId"));
               if (!record) return record.failure();
               return to_json(*record);
             }});
  table.add({"start_model", {{"serverId", ArgType::Text}, {"model", ArgType::Text}}, Runs::Task,
             [](AppState& state, const Json& args) {
               return text_answer(start_model(state, text_arg(args, "serverId"), text_arg(args, "model")));
             }});
  table.add({"plan_model", {{"serverId", ArgType::Text}, {"model", ArgType::Text}}, Runs::Task,
             [](AppState& state, const Json& args) -> CommandResult {
               return plan_model(state, text_arg(args, "serverId"), text_arg(args, "model"));
             }});
  table.add({"estimate_fit", {{"serverId", ArgType::Text}, {"model", ArgType::Text}}, Runs::Task,
             [](AppState& state, const Json& args) -> CommandResult {
               return estimate_fit(state, text_arg(args, "serverId"), text_arg(args, "model"));
             }});
  table.add({"pull_progress", {{"serverId", ArgType::Text}}, Runs::Task,
             [](AppState& state, const Json& args) -> CommandResult {
               return pull_progress(state, text_arg(args, "serverId"));
             }});
  table.add({"stop_local_model", {}, Runs::Task,
             [](AppState& state, const Json&) -> CommandResult { return Json(stop_local_model(state)); }});
  table.add({"remove_model", {{"serverId", ArgType::Text}, {"model", ArgType::Text}}, Runs::Task,
             [](AppState& state, const Json& args) {
               return text_answer(remove_model(state, text_arg(args, "serverId"), text_arg(args, "model")));
             }});
  table.add({"container_action",
             {{"serverId", ArgType::Text}, {"name", ArgType::Text}, {"action", ArgType::Text}},
             Runs::Task,
             [](AppState& state, const Json& args) {
               return text_answer(container_action(state, text_arg(args, "serverId"), text_arg(args, "name"),
                                                   text_arg(args, "action")));
             }});
  table.add({"model_status", {{"serverId", ArgType::Text}, {"name", ArgType::Text}}, Runs::Task,
             [](AppState& state, const Json& args) -> CommandResult {
               return model_status(state, text_arg(args, "serverId"), text_arg(args, "name"));
             }});
  table.add({"follow_logs",
             {{"serverId", ArgType::Text},
              {"name", ArgType::Text},
              {"since", ArgType::Text},
              {"tail", ArgType::OptionalUInt32}},
             Runs::Task,
             [](AppState& state, const Json& args) -> CommandResult {
               std::optional<uint32_t> tail;
               if (auto it = args.find("tail"); it != args.end() && !it->is_null()) tail = it->get<uint32_t>();
               return follow_logs(state, text_arg(args, "serverId"), text_arg(args, "name"), text_arg(args, "since"),
                                  tail);
             }});
  table.add({"container_logs",
             {{"serverId", ArgType::Text}, {"name", ArgType::Text}, {"tail", ArgType::OptionalUInt32}},
             Runs::Task,
             [](AppState& state, const Json& args) {
               std::optional<uint32_t> tail;
               if (auto it = args.find("tail"); it != args.end() && !it->is_null()) tail = it->get<uint32_t>();
               return text_answer(container_logs(state, text_arg(args, "serverId"), text_arg(args, "name"), tail));
             }});
}

}  // namespace lumivex
