#include "commands/command_table.h"
#include "commands/diagnostics.h"
#include "commands/gpu_monitor.h"

namespace lumivex {
namespace {

Json answer_json(const CheckResult& result) { return to_json(result); }
Json answer_json(const GpuReport& report) { return to_json(report); }
Json answer_json(const GpuMetrics& metrics) { return to_json(metrics); }
Json answer_json(const ContainerList& list) { return to_json(list); }

// A task command taking one serverId, whose answer is turned into JSON.
template <typename Run>
Command server_command(const char* name, Run run) {
  return Command{name, {{"serverId", ArgType::Text}}, Runs::Task,
                 [run](AppState& state, const Json& args) -> CommandResult {
                   auto answer = run(state, args["serverId"].get<std::string>());
                   if (!answer) return answer.failure();
                   return answer_json(*answer);
                 }};
}

}  // namespace

void register_inspection_commands(CommandTable& table) {
  table.add(server_command("test_connection", test_connection));
  table.add(server_command("check_docker", check_docker));
  table.add(server_command("check_model", check_model));
  table.add(server_command("check_gpu", check_gpu));
  table.add(server_command("list_containers", list_containers));
  table.add(server_command("gpu_metrics", gpu_metrics));
}

}  // namespace lumivex
