/*
 * Registers six inspection commands, each a task taking one serverId. server_command wraps a
 * diagnostics function so that its result reaches the caller through answer().
 */
#include "commands/command_table.h"
#include "commands/diagnostics.h"
#include "commands/gpu_monitor.h"

namespace lumivex {
namespace {

// A task command taking one serverId.
template <typename Run>
Command server_command(const char* name, Run run) {
  // run is captured by value, so the wrapped function stays with the Command after server_command
  // returns.
  return Command{name, {{"serverId", ArgType::Text}}, Runs::Task,
                 [run](AppState& state, const Json& args) { return answer(run(state, text_arg(args, "serverId"))); }};
}

}  // namespace

CommandList inspection_commands() {
  return {
      server_command("test_connection", test_connection),
      server_command("check_docker", check_docker),
      server_command("check_model", check_model),
      server_command("check_gpu", check_gpu),
      server_command("list_containers", list_containers),
      server_command("gpu_metrics", gpu_metrics),
  };
}

}  // namespace lumivex
