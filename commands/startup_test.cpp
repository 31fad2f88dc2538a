#include "commands/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "settings/settings_json.h"
#include "settings/settings_store.h"
#include "support/settings_records.h"
#include "support/test_folder.h"

namespace lumivex {
namespace {

using testing_support::read_file;
using testing_support::TestFolder;
using testing_support::write_file;

// The file's text once it differs from "<missing>", waiting up to a minute.
std::string file_once_written(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string text = read_file(path);
  while (text == "<missing>" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = read_file(path);
  }
  return text;
}

TEST(StartUp, AFirstStartHasItsDefaultsAtOnceAndWritesThemBesideTheWindow) {
  TestFolder tmp;
  const std::string dir = tmp / "org.lumivex.desktop";
  auto state = setup_app_state(dir);
  ASSERT_TRUE(state.has_value()) << state.error();
  const Settings first = (*state)->settings();
  ASSERT_EQ(first.servers.size(), 1u);
  EXPECT_EQ(first.servers[0].kind, "local");
  EXPECT_EQ(file_once_written(dir + "/servers.json"), settings_file_text(first));
  EXPECT_EQ(testing_support::file_mode(dir + "/servers.json"), 0600);
}

TEST(StartUp, AStartWithSettingsLeavesTheFileAsItIs) {
  TestFolder tmp;
  const std::string text = settings_file_text(testing_support::one_remote_settings("GPU"));
  write_file(tmp / "servers.json", text);
  auto state = setup_app_state(tmp.path());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ((*state)->settings(), testing_support::one_remote_settings("GPU"));
  EXPECT_EQ(read_file(tmp / "servers.json"), text);
}

}  // namespace
}  // namespace lumivex
