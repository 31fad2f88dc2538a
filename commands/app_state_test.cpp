#include "commands/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "settings/settings_json.h"
#include "settings/settings_store.h"
#include "support/settings_records.h"
#include "support/test_folder.h"

namespace lumivex {
namespace {

constexpr const char* kFirst = testing_support::kRemoteServerId;
constexpr const char* kSecond = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(FindServer, FindsTheFirstServerWithTheIdInAnyFormAndAnswersBothMessages) {
  Settings settings;
  settings.servers = {Server{kFirst, "one", "local"}, Server{kSecond, "two", "remote"},
                      Server{kSecond, "duplicate", "remote"}};
  AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings);
  struct Case {
    std::string id;
    std::string name;   // expected server name, or
    std::string error;  // expected error text
  };
  const std::vector<Case> cases = {
      {kFirst, "one", ""},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "one", ""},
      {"0f8fad5bd9cb469fa16570867728950e", "one", ""},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "one", ""},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "one", ""},
      {kSecond, "two", ""},  // the first of two servers with one id
      {"a9b8c7d6-0000-4000-8000-000000000000", "", "Server not found. Add one in Settings."},
      {"", "", "Invalid server id."},
      {"one", "", "Invalid server id."},
      {"0f8fad5b-d9cb-469f-a165", "", "Invalid server id."},
  };
  for (const Case& c : cases) {
    Result<Server> found = find_server(state, c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(found.has_value()) << c.id << ": " << found.error();
      EXPECT_EQ(found->name, c.name) << c.id;
    } else {
      ASSERT_FALSE(found.has_value()) << c.id;
      EXPECT_EQ(found.error(), c.error) << c.id;
      // A lookup of an id that names no server is not_found; a text that is
      // no id at all is a bad argument.
      EXPECT_EQ(found.code(), c.error.starts_with("Server not found") ? ErrorCode::NotFound : ErrorCode::InvalidArguments)
          << c.id;
    }
  }
}

TEST(FindServer, ACopyTakenBeforeASaveKeepsItsRecord) {
  Settings settings;
  settings.servers = {Server{kFirst, "before", "local"}};
  AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings);
  Result<Server> copy = find_server(state, kFirst);
  state.replace_settings(Settings{});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->name, "before");
  EXPECT_EQ(find_server(state, kFirst).error(), "Server not found. Add one in Settings.");
}

using testing_support::read_file;
using testing_support::TestFolder;

using testing_support::one_remote_settings;

// Lookups and saves from several threads: every copy a reader takes is one
// whole record, and in the end the file and the current settings agree.
TEST(SettingsStore, ConcurrentLookupsAndSavesNeverSeeATornRecord) {
  TestFolder tmp;
  auto generation = [](int n) {
    Settings s = one_remote_settings("g" + std::to_string(n));
    s.servers[0].hostname = "h" + std::to_string(n);
    s.servers[0].port = uint16_t(n + 1);
    s.vllm.image = "g" + std::to_string(n);
    s.mlx.port = uint16_t(n + 1);
    return s;
  };
  AppState state(tmp.path(), PlatformInfo{"linux", "", false, false}, generation(0));
  std::atomic<int> torn{0}, found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        Result<Server> server = find_server(state, i % 2 ? kFirst : "0F8FAD5BD9CB469FA16570867728950E");
        Settings copy = state.settings();
        if (!server) continue;
        ++found;
        const int n = server->port - 1;
        if (server->name != "g" + std::to_string(n) || server->hostname != "h" + std::to_string(n)) ++torn;
        if (copy.servers.size() != 1 || copy.vllm.image != copy.servers[0].name ||
            copy.mlx.port != copy.servers[0].port) {
          ++torn;
        }
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 100; ++i) {
        Result<Settings> saved = save_settings(state, generation(t * 1000 + i));
        if (!saved) ++torn;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(found.load(), 400);
  EXPECT_EQ(read_file(tmp / "servers.json"), settings_file_text(state.settings()));
}

}  // namespace
}  // namespace lumivex
