#include "commands/command_table.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "commands/chat.h"
#include "commands/model_access.h"
#include "commands/downloads.h"
#include "commands/hub_token.h"
#include "commands/serving_watch.h"

namespace lumivex {
namespace {

// The worker threads of every table's tasks. Threads are made by a grower
// thread of the pool's own, never by the thread that dispatches: making a
// thread costs a millisecond or more on a loaded (virtual) machine, and a
// burst of a thousand calls would otherwise hold the GUI thread for seconds.
// Finished workers take the next queued task, and end after a while without
// one. At most kTaskThreads run at once; further tasks wait in the queue in
// the order they came.
class TaskPool {
 public:
  void submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ > 0) work_.notify_one();
    if (needs_thread()) {
      if (!grower_started_) start_grower();
      grow_.notify_one();
    }
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  // Whether a queued task has no thread to take it and one may be made.
  // Caller holds the mutex.
  bool needs_thread() const {
    return queue_.size() > static_cast<size_t>(idle_ + starting_) && threads_ < kTaskThreads;
  }

  // Caller holds the mutex.
  void start_grower() {
    try {
      std::thread([this] { grow(); }).detach();
      grower_started_ = true;
    } catch (const std::system_error&) {
      // No thread now: the next submit tries again.
    }
  }

  void grow() {
    std::unique_lock lock(mutex_);
    for (;;) {
      grow_.wait(lock, [this] { return needs_thread(); });
      ++threads_;
      ++starting_;
      lock.unlock();
      bool made = true;
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        made = false;
      }
      lock.lock();
      if (!made) {
        // Out of threads for now: the running workers go on with the queue;
        // try again shortly in case none runs.
        --threads_;
        --starting_;
        grow_.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      if (!queue_.empty()) {
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what the task holds goes before the next one starts
        lock.lock();
        continue;
      }
      ++idle_;
      const bool got = work_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // a task for an idle worker
  std::condition_variable grow_;  // a task with no thread
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;   // workers alive, starting ones included
  int starting_ = 0;  // made, not yet looking at the queue
  int idle_ = 0;      // waiting for a task
  bool grower_started_ = false;
};

TaskPool& task_pool() {
  static TaskPool* pool = new TaskPool();  // never destroyed: detached workers use it until the process ends
  return *pool;
}

}  // namespace

void CommandTable::add(Command command) {
  std::string name = command.name;
  commands_[name] = std::move(command);
}

bool CommandTable::is_sync(const std::string& name) const {
  auto it = commands_.find(name);
  return it != commands_.end() && it->second.runs == Runs::Sync;
}

std::string CommandTable::change_label(const std::string& name, const Json& args) const {
  auto it = commands_.find(name);
  if (it == commands_.end() || !it->second.changes) return "";
  return it->second.changes(args);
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
      case ArgType::Object:
        if (!value) return prefix + "missing required key " + spec.key + ".";
        if (!value->is_object()) return prefix + "key " + spec.key + " must be an object.";
        break;
      case ArgType::OptionalText:
        if (value && !value->is_null() && !value->is_string()) return prefix + "key " + spec.key + " must be a string.";
        break;
      case ArgType::OptionalTextList: {
        if (!value || value->is_null()) break;
        bool texts = value->is_array() && value->size() <= 64;
        for (const Json& item : texts ? *value : Json::array()) texts = texts && item.is_string();
        if (!texts) return prefix + "key " + spec.key + " must be a list of at most 64 strings.";
        break;
      }
      case ArgType::OptionalBool:
        if (!value || value->is_null()) break;
        if (!value->is_boolean()) return prefix + "key " + spec.key + " must be true or false.";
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
    done(fail(ErrorCode::UnknownCommand, "Unknown command: " + name));
    return;
  }
  const Command& command = it->second;
  if (std::string refusal = check_args(command, args); !refusal.empty()) {
    done(fail(ErrorCode::InvalidArguments, std::move(refusal)));
    return;
  }
  if (command.runs == Runs::Sync) {
    done(command.handler(state_, args));
    return;
  }
  // Tasks run on the shared pool: a command may block its worker for minutes
  // (a folder removal, an MLX readiness wait), and no call may wait for
  // another while fewer than kTaskThreads run. The worker holds copies of
  // what it needs and the shared state, never the table: once `done` has
  // run, the table may already be gone.
  ++*in_flight_;
  task_pool().submit([&state = state_, in_flight = in_flight_, handler = command.handler, args,
                      done = std::move(done)]() mutable {
    CommandResult result = handler(state, args);
    done(std::move(result));
    --*in_flight;
  });
}

CommandResult CommandTable::call(const std::string& name, const Json& args) {
  auto it = commands_.find(name);
  if (it == commands_.end()) return fail(ErrorCode::UnknownCommand, "Unknown command: " + name);
  if (std::string refusal = check_args(it->second, args); !refusal.empty()) return fail(ErrorCode::InvalidArguments, std::move(refusal));
  return it->second.handler(state_, args);
}

void register_commands(CommandTable& table, CommandList commands) {
  for (Command& command : commands) table.add(std::move(command));
}

void register_all_commands(CommandTable& table) {
  register_commands(table, settings_commands());
  register_commands(table, inspection_commands());
  register_commands(table, model_commands());
  register_commands(table, access_commands());
  register_commands(table, download_commands());
  register_commands(table, hub_token_commands());
  register_commands(table, watch_commands());
  register_commands(table, chat_commands());
}

}  // namespace lumivex
