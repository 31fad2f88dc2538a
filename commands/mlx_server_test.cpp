// The local MLX server's lifecycle, with a stand-in Python program in place of
// mlx_lm (tests/standins/mlx_server.py): it answers /v1/models once listening,
// and folders named *exit-early*, *never-ready* or *slow* change its behaviour.
#include "commands/mlx_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/command_table.h"
#include "commands/diagnostics.h"
#include "commands/discovery.h"
#include "commands/remove_model.h"
#include "commands/start_model.h"
#include "support/docker_host.h"
#include "support/test_paths.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using testing_support::free_local_port;

// A fixed server id shared by the settings entry and by every discovery and removal call below.
constexpr const char* LOCAL_ID = "6f1d3c1e-8a4b-4c55-9d2e-1b7f0a3c9e21";

// Each test gets a fresh temporary root with four model folders, a local server entry pointing at
// them, and an AppState built from those settings. TearDown destroys the state and then checks
// that no logged pid is still alive.
class MlxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lvx-mlx-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so afterwards pattern holds the created directory's
    // path.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    models_ = root_ + "/models";
    // Per the header comment, the folder names choose the program's behaviour: slow to answer,
    // exiting at once, or never ready; qwen becomes ready in the tests below.
    for (const char* folder : {"qwen", "llama-slow", "broken-exit-early", "stuck-never-ready"}) {
      fs::create_directories(models_ + "/" + folder);
    }
    // Every stand-in run records its pid here, so that TearDown can check
    // that none is left behind.
    pid_log_ = root_ + "/standin-pids.jsonl";
    ::setenv("LUMIVEX_STANDIN_LOG", pid_log_.c_str(), 1);
    // A port found free at set-up time; the assertion below treats 0 as no port found.
    port_ = static_cast<uint16_t>(free_local_port());
    ASSERT_NE(port_, 0);

    Server local;
    local.id = LOCAL_ID;
    local.name = "This Mac";
    local.kind = "local";
    local.hostname = "localhost";
    local.modelsDirectory = models_;
    settings_.servers.push_back(local);
    settings_.mlx.pythonPath = testing_support::source_dir() + "/tests/standins/mlx_server.py";
    settings_.mlx.port = port_;
    // The state is built last, from the settings filled in above, so it sees this run's port,
    // folders and interpreter path.
    state_ = std::make_unique<AppState>(root_, PlatformInfo{"macos", "", true, false}, settings_);
  }

  void TearDown() override {
    // The state goes first, so its recorded server is released before the checks; kill with signal
    // 0 only tests whether the pid still exists.
    state_.reset();  // releases any recorded server
    for (pid_t pid : standin_pids()) EXPECT_NE(::kill(pid, 0), 0) << "stand-in " << pid << " left behind";
    ::unsetenv("LUMIVEX_STANDIN_LOG");
    fs::remove_all(root_);
  }

  std::vector<pid_t> standin_pids() const {
    std::vector<pid_t> pids;
    std::ifstream log(pid_log_);
    // One JSON object per line, each with a pid field; a line without one throws from at().
    for (std::string line; std::getline(log, line);) pids.push_back(Json::parse(line).at("pid").get<pid_t>());
    return pids;
  }

  Server local() const { return settings_.servers.front(); }
  // Polls every 250 ms, so the default 120 attempts allow about 30 s.
  Result<std::string> start(const std::string& model, int attempts = 120) {
    return start_mlx_server(*state_, local(), model, MlxReadinessWait{attempts, std::chrono::milliseconds(250)});
  }
  Json discover() {
    Result<DiscoveryRecord> record = discover_models(*state_, LOCAL_ID);
    EXPECT_TRUE(record.has_value()) << record.error();
    return record ? to_json(*record) : Json();
  }
  std::string ready_message() const { return "MLX server ready at http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  std::string root_, models_, pid_log_;
  uint16_t port_ = 0;
  Settings settings_;
  std::unique_ptr<AppState> state_;
};

TEST_F(MlxServerTest, StartWaitsForTheModelListAndDiscoveryShowsTheFolderServed) {
  // llama-slow answers late, so the start must keep probing across several 250 ms attempts before
  // it succeeds.
  Result<std::string> started = start("llama-slow");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, ready_message());
  EXPECT_TRUE(probe_local_models(*state_, local(), port_).ok);

  // The exact command line reached the program.
  std::ifstream log(pid_log_);
  std::string line;
  std::getline(log, line);
  // This test spawns once, so the first log line carries the exact argument list start_mlx_server
  // passed.
  EXPECT_EQ(Json::parse(line).at("args"),
            Json({"-m", "mlx_lm", "server", "--model", models_ + "/llama-slow", "--host", "127.0.0.1", "--port",
                  std::to_string(port_)}));

  Json record = discover();
  EXPECT_EQ(record["running"], Json::parse(R"([{"name":"llama-slow","source":"MLX server · port )" +
                                           std::to_string(port_) + R"(","endpoint":")" + endpoint() +
                                           R"(","container":null}])"));
  EXPECT_EQ(record["images"], Json::array());
  EXPECT_EQ(record["errors"], Json::array());
  // All four folders are listed; only llama-slow is running and has an endpoint, and none has a
  // container.
  ASSERT_EQ(record["folders"].size(), 4u);
  for (const Json& folder : record["folders"]) {
    const bool served = folder["name"] == "llama-slow";
    EXPECT_EQ(folder["running"], served) << folder.dump();
    EXPECT_EQ(folder["container"], nullptr);
    EXPECT_EQ(folder["endpoint"], served ? Json(endpoint()) : Json(nullptr)) << folder.dump();
  }
}

TEST_F(MlxServerTest, SecondStartReplacesTheFirstAndStopAnswersOnceThenNothingRuns) {
  ASSERT_TRUE(start("qwen").has_value());
  const std::vector<pid_t> first = standin_pids();
  ASSERT_EQ(first.size(), 1u);

  Result<std::string> second = start("llama-slow");
  ASSERT_TRUE(second.has_value()) << second.error();
  // A failing kill(pid, 0) means the first process no longer exists: the second start stopped it
  // before spawning.
  EXPECT_NE(::kill(first[0], 0), 0) << "the first server still runs";
  Json running = discover()["running"];
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["name"], "llama-slow");

  EXPECT_EQ(stop_local_model(*state_), "Stopped llama-slow");
  // The second stop finds no child and gives the fixed answer.
  EXPECT_EQ(stop_local_model(*state_), "No local model running.");
  for (pid_t pid : standin_pids()) EXPECT_NE(::kill(pid, 0), 0);
  // The state keeps the last model and port, yet nothing counts as running.
  EXPECT_EQ(discover()["running"], Json::array());
}

TEST_F(MlxServerTest, OverlappingStartsEachReportOnlyOnTheirOwnServer) {
  // Whether the state has recorded `count` spawns so far (the stand-in itself
  // may still be starting up on a busy machine).
  auto spawned = [&](uint64_t count) {
    // Polls generation under the lock every 5 ms for up to 60 s; true means the first start has at
    // least recorded its spawn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard lock(state_->mlx_mutex);
        if (state_->mlx.generation >= count) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto start_with = [&](const std::string& model, int attempts, int interval_ms) {
    return start_mlx_server(*state_, local(), model,
                            MlxReadinessWait{attempts, std::chrono::milliseconds(interval_ms)});
  };
  // Each case runs a never-ready first start on a thread, then a second start on this thread once
  // the first has recorded its spawn.
  struct Case {
    std::string what;
    std::string second_model;
    int first_interval_ms, second_interval_ms;
    std::string second_answer;  // "" : ready
    bool second_recorded;
  };
  // The second start comes while the first still loads. When it serves, the
  // port answers for it, not for the first; when its server exits at once,
  // the first start (checking more often) must not take that exit, and with
  // it the second start's record, for its own.
  const std::vector<Case> cases = {
      {"second serves", "qwen", 250, 250, "", true},
      {"second exits", "broken-exit-early", 20, 1000, "MLX server exited (exit status: 3).", false},
  };
  // In "second exits", the first start polls every 20 ms against the second's 1000 ms. It
  // therefore sees the second child's exit first, yet must still answer "replaced" and leave the
  // exit for the second start to report.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = 0;
    {
      std::lock_guard lock(state_->mlx_mutex);
      before = state_->mlx.generation;
    }
    std::optional<Result<std::string>> first;
    // first is written only by this thread and read after join, so it needs no lock.
    std::thread loading([&] { first = start_with("stuck-never-ready", 400, c.first_interval_ms); });
    const bool first_spawned = spawned(before + 1);
    EXPECT_TRUE(first_spawned);
    // The second start begins only after the first has recorded a spawn, so its generation is
    // newer and the first start's next check fails as replaced.
    Result<std::string> second = start_with(c.second_model, 60, c.second_interval_ms);
    loading.join();
    // Without a first spawn the expected answers do not apply, so this case stops here; the EXPECT
    // above has already failed.
    if (!first_spawned) continue;

    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->has_value()) << first->value();
    EXPECT_EQ(first->error(), "MLX server start for stuck-never-ready was replaced by a later start.");
    if (c.second_answer.empty()) {
      ASSERT_TRUE(second.has_value()) << second.error();
      EXPECT_EQ(*second, ready_message());
    } else {
      ASSERT_FALSE(second.has_value()) << *second;
      EXPECT_EQ(second.error(), c.second_answer);
    }
    {
      std::lock_guard lock(state_->mlx_mutex);
      // serves tells whether the record holds the model: true after a ready second start, false
      // once its exited child was dropped.
      EXPECT_EQ(state_->mlx.serves(c.second_model), c.second_recorded);
    }
    // Stopping between cases leaves no recorded child for the next case's starts.
    stop_local_model(*state_);
  }
}

TEST_F(MlxServerTest, EarlyExitIsReportedAndLeavesNoChild) {
  // broken-exit-early exits with status 3, which comes back as the error text, and the child is
  // dropped from the record.
  Result<std::string> started = start("broken-exit-early");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "MLX server exited (exit status: 3).");
  std::lock_guard lock(state_->mlx_mutex);
  EXPECT_FALSE(state_->mlx.has_child());
}

TEST_F(MlxServerTest, NotReadyInTimeKeepsTheServerRecorded) {
  // Three 250 ms attempts give about 0.75 s before the TimedOut failure.
  Result<std::string> started = start("stuck-never-ready", 3);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "MLX server did not become ready on port " + std::to_string(port_));
  EXPECT_EQ(started.code(), ErrorCode::TimedOut);
  Json folders = discover()["folders"];
  auto stuck = std::find_if(folders.begin(), folders.end(), [](const Json& f) { return f["name"] == "stuck-never-ready"; });
  ASSERT_NE(stuck, folders.end());
  // A timeout leaves the child recorded, so discovery still counts the folder as running and
  // stop_local_model still finds it.
  EXPECT_EQ((*stuck)["running"], true);
  EXPECT_EQ(stop_local_model(*state_), "Stopped stuck-never-ready");
}

TEST_F(MlxServerTest, PathChecksFailBeforeTheRunningServerIsTouched) {
  ASSERT_TRUE(start("qwen").has_value());
  const pid_t serving = standin_pids().at(0);

  // A missing model folder is refused before the lock is taken, so the qwen server keeps running.
  Result<std::string> missing = start("absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Local model was not found at: " + models_ + "/absent");

  // A temporary HOME makes the ~ case expand to a path under root_.
  const std::string home = root_ + "/home";
  fs::create_directories(home);
  const char* old_home = ::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  struct Case {
    std::string python_path;
    std::string shown;
  };
  // Each pythonPath goes through expand_key_path: blanks trim to empty, ~ becomes HOME,
  // surrounding spaces go. Every case then fails the path check with the expanded path in the
  // message.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"~/venv/bin/python", home + "/venv/bin/python"},
      {" /nonexistent/python3 ", "/nonexistent/python3"},
  };
  for (const Case& c : cases) {
    Settings settings = state_->settings();
    settings.mlx.pythonPath = c.python_path;
    state_->replace_settings(settings);
    Result<std::string> refused = start("qwen");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "MLX runtime was not found at: " + c.shown);
  }
  // HOME is restored, or unset again if it was unset, before the remaining checks.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");

  // kill(pid, 0) returning 0 means the process still exists.
  EXPECT_EQ(::kill(serving, 0), 0) << "a refused start stopped the running server";
  std::lock_guard lock(state_->mlx_mutex);
  EXPECT_TRUE(state_->mlx.serves("qwen"));
}

TEST_F(MlxServerTest, FailedSpawnStopsTheOldServerAndRecordsNone) {
  ASSERT_TRUE(start("qwen").has_value());
  const pid_t serving = standin_pids().at(0);
  Settings settings = state_->settings();
  settings.mlx.pythonPath = models_;  // a directory passes the path check but cannot run
  state_->replace_settings(settings);
  Result<std::string> started = start("qwen");
  ASSERT_FALSE(started.has_value());
  // Exec of a directory fails with this text. The old server was already stopped under the lock,
  // so nothing stays recorded.
  EXPECT_EQ(started.error(), "Unable to start MLX server: Permission denied");
  EXPECT_NE(::kill(serving, 0), 0);
  EXPECT_EQ(stop_local_model(*state_), "No local model running.");
}

TEST_F(MlxServerTest, ServerThatDiedOnItsOwnNoLongerServesItsFolder) {
  ASSERT_TRUE(start("qwen").has_value());
  ::kill(standin_pids().at(0), SIGKILL);
  Json folders;
  // The kill lands asynchronously; allow for a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    folders = discover()["folders"];
    // folders[2] is qwen, as the assertion after the loop checks.
    if (folders[2]["running"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(folders[2]["name"], "qwen");
  EXPECT_EQ(folders[2]["running"], false);
  // Removal succeeds because the dead child no longer counts as serving the folder.
  Result<std::string> removed = remove_model(*state_, LOCAL_ID, "qwen");
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, "Removed qwen.");
  EXPECT_FALSE(fs::exists(models_ + "/qwen"));
}

TEST_F(MlxServerTest, RemovalRefusesOnlyTheServedFolder) {
  ASSERT_TRUE(start("qwen").has_value());
  // The served qwen folder is refused and stays on disk, while other folders can still be removed.
  Result<std::string> refused = remove_model(*state_, LOCAL_ID, "qwen");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Cannot remove model qwen while it is running. Stop it first.");
  EXPECT_TRUE(fs::exists(models_ + "/qwen"));

  Result<std::string> other = remove_model(*state_, LOCAL_ID, "broken-exit-early");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_FALSE(fs::exists(models_ + "/broken-exit-early"));

  EXPECT_EQ(stop_local_model(*state_), "Stopped qwen");
  EXPECT_EQ(remove_model(*state_, LOCAL_ID, "qwen").value(), "Removed qwen.");
}

TEST_F(MlxServerTest, ExitHookKillsTheServerEvenWhileTheLockIsHeld) {
  ASSERT_TRUE(start("qwen").has_value());
  {
    std::lock_guard held(state_->mlx_mutex);
    // The hook runs while this test holds mlx_mutex, so it must kill without taking the lock; the
    // loop waits up to 250 × 20 ms = 5 s for the exit.
    mlx_exit_hook(state_.get());
    std::optional<std::string> status;
    for (int i = 0; i < 250 && !status; ++i) {
      status = state_->mlx.child->exit_status();
      if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, "signal: 9 (SIGKILL)");
  }
  // With the lock free the hook takes the record out.
  mlx_exit_hook(state_.get());
  {
    std::lock_guard lock(state_->mlx_mutex);
    EXPECT_FALSE(state_->mlx.has_child());
  }
  mlx_exit_hook(nullptr);

  // A start that was already past its checks when the hook ran spawns a
  // server that must not outlive the application either.
  Result<std::string> late = start("qwen", 3);
  // The late start's child is killed by signal 9, so three attempts end with the exit error rather
  // than a timeout.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "MLX server exited (signal: 9 (SIGKILL)).");
}

TEST_F(MlxServerTest, StartModelCommandTakesTheMlxBranch) {
  CommandTable table(*state_);
  register_all_commands(table);
  struct Case {
    Json args;
    std::string error;
  };
  // ".." and "a/b" are refused as model names, and an unknown id fails the server lookup.
  const std::vector<Case> refused = {
      {{{"serverId", LOCAL_ID}, {"model", ".."}}, "Please select a model first."},
      {{{"serverId", LOCAL_ID}, {"model", "a/b"}}, "Please select a model first."},
      {{{"serverId", "nope"}, {"model", "qwen"}}, "Invalid server id."},
  };
  for (const Case& c : refused) {
    CommandResult result = table.call("start_model", c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  CommandResult result = table.call("start_model", {{"serverId", LOCAL_ID}, {"model", "qwen"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Json(ready_message()));
  EXPECT_EQ(table.call("stop_local_model", Json::object()).value(), Json("Stopped qwen"));

  Settings settings = state_->settings();
  // A blank models directory is refused by start_model with its own message, which
  // start_mlx_server never gives.
  settings.servers[0].modelsDirectory = "  ";
  state_->replace_settings(settings);
  result = table.call("start_model", {{"serverId", LOCAL_ID}, {"model", "qwen"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Model Directory is not configured. Set it in Settings.");
}

}  // namespace
}  // namespace lumivex
