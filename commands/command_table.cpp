#include "commands/command_table.h"

#include <thread>

namespace lumivex {

void CommandTable::add(Command command) {
  std::string name = command.name;
  commands_[name] = std::move(command);
}

bool CommandTable::is_sync(const std::string& name) const {
  auto it = commands_.find(name);
  return it != commands_.end() && it->second.runs == Runs::Sync;
}

std::string CommandTable::check_args(const Command& command, const Json& args) const {
  if (!args.is_object() && !args.is_null()) {
    return "Invalid arguments for command " + command.name + ": expected an object of arguments.";
  }
  for (const ArgSpec& spec : command.args) {
    const Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(spec.key);
      if (it != args.end()) value = &*it;
    }
    std::string prefix = "Invalid arguments for command " + command.name + ": ";
    switch (spec.type) {
      case ArgType::Text:
        if (!value) return prefix + "missing required key " + spec.key + ".";
        if (!value->is_string()) return prefix + "key " + spec.key + " must be a string.";
        break;
      case ArgType::SettingsObject:
        if (!value) return prefix + "missing required key " + spec.key + ".";
        if (!value->is_object()) return prefix + "key " + spec.key + " must be an object.";
        break;
      case ArgType::OptionalUInt32:
        if (!value || value->is_null()) break;
        if (!value->is_number_unsigned() || value->get<uint64_t>() > 0xFFFFFFFFull) {
          return prefix + "key " + spec.key + " must be an unsigned 32-bit integer.";
        }
        break;
    }
  }
  return "";
}

void CommandTable::dispatch(const std::string& name, const Json& args, std::function<void(CommandResult)> done) {
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    done(fail("Unknown command: " + name));
    return;
  }
  const Command& command = it->second;
  if (std::string refusal = check_args(command, args); !refusal.empty()) {
    done(fail(std::move(refusal)));
    return;
  }
  if (command.runs == Runs::Sync) {
    done(command.handler(state_, args));
    return;
  }
  // One thread per task: a command may block its thread for minutes (a
  // folder removal, an MLX readiness wait), and no call may wait for another.
  // The worker holds copies of what it needs and the shared state, never the
  // table: once `done` has run, the table may already be gone.
  ++*in_flight_;
  std::thread([&state = state_, in_flight = in_flight_, handler = command.handler, args,
               done = std::move(done)]() mutable {
    CommandResult result = handler(state, args);
    done(std::move(result));
    --*in_flight;
  }).detach();
}

CommandResult CommandTable::call(const std::string& name, const Json& args) {
  auto it = commands_.find(name);
  if (it == commands_.end()) return fail("Unknown command: " + name);
  if (std::string refusal = check_args(it->second, args); !refusal.empty()) return fail(std::move(refusal));
  return it->second.handler(state_, args);
}

void register_all_commands(CommandTable& table) {
  register_settings_commands(table);
  register_inspection_commands(table);
  register_model_commands(table);
  register_server_form_commands(table);
}

}  // namespace lumivex
