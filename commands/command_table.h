// CommandTable: the named commands the page can call, and their dispatch.
//
// A command is a name, the arguments it requires, whether it runs at once on
// the calling thread ("sync") or as a task on a worker thread of its own, and
// a handler. dispatch() checks the arguments before the handler runs and
// hands back exactly one answer: a JSON value or an error text.
//
// Thread-safety: add() is for set-up, before the first dispatch(); dispatch()
// may then be called from any thread, and returns without waiting for a
// thread. Task commands run on a pool of worker threads shared by every table,
// which grows to kTaskThreads: up to that many run at once without waiting for
// one another; beyond it, tasks wait in order for a worker to come free (a
// queued task's time limits start when it runs).
//
// Lifetime: the table must outlive every dispatch() and call() that runs on
// it; a task's worker never touches the table, so the table may be destroyed
// as soon as the last dispatch() has returned, even while tasks run. The
// AppState must outlive every task still running (the application never
// destroys it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "commands/app_state.h"
#include "base/json.h"
#include "base/result.h"

namespace lumivex {

using CommandResult = Result<Json>;

// How many task commands run at once at most, across all tables. Blocked
// tasks cost a thread each (and a remote run an ssh process); beyond this
// budget a task waits in a queue, which costs nothing while it waits.
inline constexpr int kTaskThreads = 128;

enum class ArgType {
  Text,              // required JSON string
  OptionalText,      // absent or null means none; otherwise a JSON string
  OptionalUInt32,    // absent or null means none; otherwise 0..4294967295
  SettingsObject,    // required JSON object (decoded by the settings reader)
  OptionalTextList,  // absent or null means none; otherwise an array of at most 64 strings
  OptionalBool,      // absent or null means false; otherwise true or false
  Object,            // required JSON object (checked by the command itself)
};

struct ArgSpec {
  std::string key;
  ArgType type;
};

enum class Runs { Sync, Task };

// A handler gets the shared state and the argument object, whose listed keys
// have already been checked for presence and type.
using CommandHandler = std::function<CommandResult(AppState&, const Json& args)>;

// How a call that changes a server names itself when the user quits while it
// runs ("a model start"), from its arguments as the page sent them (not yet
// checked); "" when this call changes nothing that must not be cut off
// unasked.
using ChangeLabel = std::function<std::string(const Json& args)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  Runs runs = Runs::Task;
  CommandHandler handler;
  // Set by the commands that change a server; empty for every other.
  ChangeLabel changes = {};
};

// The ChangeLabel of a command whose every call changes a server.
inline ChangeLabel always_changes(std::string label) {
  return [label = std::move(label)](const Json&) { return label; };
}

class CommandTable {
 public:
  explicit CommandTable(AppState& state) : state_(state) {}

  void add(Command command);
  bool has(const std::string& name) const { return commands_.count(name) != 0; }
  // Whether `name` is a sync command (false for unknown names).
  bool is_sync(const std::string& name) const;
  // How a call of `name` with `args` names the change to a server it makes,
  // or "" when it makes none (or no command has that name).
  std::string change_label(const std::string& name, const Json& args) const;

  // Runs the command `name` with `args` and calls `done` exactly once with its
  // answer or error text: before returning for sync commands and for refused
  // calls, later on a worker thread for task commands. Task commands are
  // queued for the pool, whose own thread makes the workers: dispatch() never
  // waits for a thread to be made.
  void dispatch(const std::string& name, const Json& args, std::function<void(CommandResult)> done);

  // Runs the command to completion on the calling thread, whatever its kind.
  // For tests and tools; the page's calls go through dispatch().
  CommandResult call(const std::string& name, const Json& args);

  // Task commands dispatched (running or queued) and not yet answered.
  int in_flight() const { return in_flight_->load(); }

 private:
  // The bridge's own error text when `args` does not fit the command, or "".
  std::string check_args(const Command& command, const Json& args) const;

  AppState& state_;
  std::map<std::string, Command> commands_;
  // Shared with the workers, which count down without touching the table.
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
};

// The commands of one subsystem: records, registered as they are.
using CommandList = std::vector<Command>;

// Each subsystem's commands.
CommandList settings_commands();    // the platform, the settings, the server form's checks
CommandList inspection_commands();  // the diagnostics, the container list, the GPU
CommandList model_commands();       // discovery, starts, removal, containers' actions, logs, status

// Adds every command of `commands` to `table`: the one way a command is
// registered.
void register_commands(CommandTable& table, CommandList commands);

// Registers every command of the application: the lists above.
void register_all_commands(CommandTable& table);

// What handlers use. The value of the argument `key`, which the table has
// already checked to be a string (ArgType::Text), an OptionalText ("" when
// absent or null) or an OptionalUInt32.
inline std::string text_arg(const Json& args, const char* key) { return args.at(key).get<std::string>(); }
inline std::string optional_text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? std::string() : it->get<std::string>();
}
inline std::optional<uint32_t> optional_uint_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<uint32_t>();
}

// A handler's answer from a command's typed result: its value as JSON (JSON
// and texts as they are, other records through their to_json), or its error
// as it is.
template <typename T>
CommandResult answer(Result<T> result) {
  if (!result) return result.failure();
  if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, std::string>) {
    return Json(std::move(result).value());
  } else {
    return to_json(*result);
  }
}

// After a save: closes the SSH masters of every remote server of `before`
// whose connection (host, port, user, key) differs in `after` or that `after`
// no longer has, and turns connection reuse on or off as `after` says, in the
// state's connection registry. Never waits for ssh (the GUI thread saves).
void apply_connection_changes(AppState& state, const Settings& before, const Settings& after);


}  // namespace lumivex
