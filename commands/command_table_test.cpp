#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

namespace lumivex {
namespace {

AppState make_state() { return AppState("/nonexistent", PlatformInfo{"linux", "", false, false}, Settings{}); }

TEST(CommandTable, RefusesUnknownNamesAndBadArgumentsBeforeRunning) {
  AppState state = make_state();
  CommandTable table(state);
  int runs = 0;
  table.add({"container_logs",
             {{"serverId", ArgType::Text}, {"name", ArgType::Text}, {"tail", ArgType::OptionalUInt32},
              {"since", ArgType::OptionalText}},
             Runs::Sync,
             [&](AppState&, const Json& args) -> CommandResult {
               ++runs;
               return Json(args.contains("tail") ? args["tail"] : Json());
             }});

  struct Case {
    std::string name;
    Json args;
    std::string error;  // empty: the handler runs; else the call is refused, an unknown
                        // command as unknown_command, bad arguments as invalid_arguments
  };
  const std::vector<Case> cases = {
      {"nope", Json::object(), "Unknown command: nope"},
      {"container_logs", Json::array(), "container_logs: expected an object of arguments"},
      {"container_logs", Json::object({{"name", "x"}}), "container_logs: missing required key serverId"},
      {"container_logs", Json::object({{"serverId", 5}, {"name", "x"}}), "container_logs: key serverId must be"},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}, {"tail", -1}}), "key tail must be"},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}, {"tail", "10"}}), "key tail must be"},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}, {"tail", 4294967296ull}}), "key tail must be"},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}}), ""},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}, {"tail", nullptr}, {"extra", 1}}), ""},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}, {"tail", 4294967295ull}}), ""},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}, {"since", 5}}), "key since must be a string"},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}, {"since", Json::array()}}), "key since must be"},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}, {"since", nullptr}}), ""},
      {"container_logs", Json::object({{"serverId", "a"}, {"name", "x"}, {"since", "10m"}}), ""},
  };
  int expected_runs = 0;
  for (const Case& c : cases) {
    std::optional<CommandResult> answer;
    table.dispatch(c.name, c.args, [&](CommandResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer.has_value()) << c.args.dump();
    if (c.error.empty()) {
      ++expected_runs;
      EXPECT_TRUE(answer->has_value()) << c.args.dump() << " " << answer->error();
    } else {
      ASSERT_FALSE(answer->has_value()) << c.args.dump();
      EXPECT_NE(answer->error().find(c.error), std::string::npos) << answer->error();
      EXPECT_EQ(answer->code(), c.name == "nope" ? ErrorCode::UnknownCommand : ErrorCode::InvalidArguments);
    }
  }
  EXPECT_EQ(runs, expected_runs);
}

TEST(CommandTable, TheCommandsThatChangeAServerNameTheChangeTheyMake) {
  AppState state = make_state();
  CommandTable table(state);
  register_all_commands(table);
  struct Case {
    std::string name;
    Json args;
    std::string label;  // "" : changes nothing that must not be cut off
  };
  const std::vector<Case> cases = {
      {"start_model", Json::object({{"serverId", "a"}, {"model", "m"}}), "a model start"},
      {"remove_model", Json::object({{"serverId", "a"}, {"model", "m"}}), "a model removal"},
      {"container_action", Json::object({{"serverId", "a"}, {"name", "c"}, {"action", "remove"}}),
       "a container removal"},
      {"container_action", Json::object({{"serverId", "a"}, {"name", "c"}, {"action", "stop"}}), ""},
      {"container_action", Json::array({"remove"}), ""},
      {"container_action", Json(nullptr), ""},
      {"discover_models", Json::object({{"serverId", "a"}}), ""},
      {"save_settings", Json::object(), ""},
      {"nope", Json::object(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(table.change_label(c.name, c.args), c.label) << c.name << " " << c.args.dump();
}

TEST(CommandTable, TaskCommandsRunAtOnceWithoutWaitingForEachOther) {
  AppState state = make_state();
  CommandTable table(state);
  std::mutex m;
  std::condition_variable cv;
  int started = 0, answered = 0;
  constexpr int kCalls = 120;
  // Every call blocks until all of them have started: this only finishes if
  // all 120 are in flight at once.
  table.add({"block", {}, Runs::Task, [&](AppState&, const Json&) -> CommandResult {
               std::unique_lock lock(m);
               ++started;
               cv.notify_all();
               cv.wait(lock, [&] { return started == kCalls; });
               return Json("done");
             }});
  for (int i = 0; i < kCalls; ++i) {
    table.dispatch("block", Json::object(), [&](CommandResult r) {
      std::lock_guard lock(m);
      if (r.has_value()) ++answered;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return answered == kCalls; }));
}

// A burst larger than the thread budget: dispatch() hands every call over
// without waiting for a thread (the page's calls come on the GUI thread), no
// more than the budget runs at once, and the queued calls run once workers
// come free, each answered once.
TEST(CommandTable, ABurstBeyondTheThreadBudgetQueuesWithoutHoldingTheCaller) {
  AppState state = make_state();
  CommandTable table(state);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, answered = 0, failed = 0;
  bool released = false;
  constexpr int kCalls = kTaskThreads + 64;
  table.add({"hold", {}, Runs::Task, [&](AppState&, const Json&) -> CommandResult {
               std::unique_lock lock(m);
               most = std::max(most, ++running);
               cv.notify_all();
               cv.wait(lock, [&] { return released; });
               --running;
               return Json("done");
             }});
  auto dispatching = std::async(std::launch::async, [&] {
    for (int i = 0; i < kCalls; ++i) {
      table.dispatch("hold", Json::object(), [&](CommandResult r) {
        std::lock_guard lock(m);
        ++(r.has_value() ? answered : failed);
        cv.notify_all();
      });
    }
  });
  // Nothing is released yet: a dispatch() that waited for a worker would hang here.
  ASSERT_EQ(dispatching.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == kTaskThreads; }));
  }
  EXPECT_EQ(table.in_flight(), kCalls);
  // Time for any worker beyond the budget to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::unique_lock lock(m);
  EXPECT_EQ(most, kTaskThreads);
  released = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered + failed == kCalls; }));
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(most, kTaskThreads);
}

// The receiver of the last answer may destroy the table at once: the worker
// that answered must not touch it afterwards (AddressSanitizer reports a use
// after free otherwise).
TEST(CommandTable, TableMayGoAsSoonAsItsLastAnswerArrives) {
  AppState state = make_state();
  auto table = std::make_unique<CommandTable>(state);
  table->add({"answer", {}, Runs::Task, [](AppState&, const Json&) -> CommandResult { return Json("done"); }});
  std::promise<void> answered;
  std::future<void> answer_seen = answered.get_future();
  std::promise<void> destroyed;
  std::shared_future<void> destroyed_seen = destroyed.get_future().share();
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  table->dispatch("answer", Json::object(), [&answered, destroyed_seen, sentinel](CommandResult r) {
    EXPECT_TRUE(r.has_value());
    answered.set_value();
    destroyed_seen.wait();  // the worker goes on only once the table is gone
  });
  sentinel.reset();
  answer_seen.wait();
  EXPECT_EQ(table->in_flight(), 1);
  table.reset();
  destroyed.set_value();
  // The answer callback is released only when the worker is done with it.
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace lumivex
