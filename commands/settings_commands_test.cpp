#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "commands/command_table.h"
#include "settings/platform.h"
#include "settings/settings_json.h"
#include "settings/settings_store.h"
#include "support/test_folder.h"

namespace lumivex {
namespace {

using testing_support::read_file;
using testing_support::TestFolder;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The shared state as the window's setup step builds it, on a fresh folder.
struct Fixture {
  TestFolder tmp;
  std::string dir = tmp / "org.lumivex.desktop";
  AppState state{dir, host_platform_info(dir), load_settings(dir)};
  CommandTable table{state};
  Fixture() { register_commands(table, settings_commands()); }
};

Json remote_settings(const std::string& name) {
  return Json::parse(std::string(R"({"servers":[{"id":")") + kId + R"(","name":")" + name +
                     R"(","kind":"remote","hostname":"gpu","port":22}],"selectedServerId":null})");
}

TEST(SettingsCommands, AnswerThePlatformAndTheCurrentSettings) {
  Fixture f;
  CommandResult info = f.table.call("platform_info", Json::object());
  ASSERT_TRUE(info.has_value()) << info.error();
  const bool mac = this_host_os() == HostOs::MacOS;
  EXPECT_EQ(info->dump(), std::string(R"({"os":")") + (mac ? "macos" : "linux") + R"(","configPath":")" + f.dir +
                              R"(/servers.json","localUsesMlx":)" + (mac ? "true" : "false") +
                              R"(,"localUsesWsl":false,"version":")" + LUMIVEX_EXPECTED_VERSION + R"("})");

  CommandResult current = f.table.call("get_settings", Json::object());
  ASSERT_TRUE(current.has_value()) << current.error();
  EXPECT_EQ(current->dump(2), read_file(f.dir + "/servers.json"));  // the first start's file, same record
  EXPECT_EQ((*current)["servers"][0]["name"], "This Computer");
  EXPECT_EQ((*current)["selectedServerId"], (*current)["servers"][0]["id"]);
  for (const std::string& name : {"platform_info", "get_settings", "save_settings"}) EXPECT_TRUE(f.table.is_sync(name));
}

// A settings file that could not be used is named with the reader's message
// until the first save keeps it as servers.json.bak.
TEST(SettingsCommands, NameTheUnusableSettingsFileUntilASaveKeepsIt) {
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> prepare;
    std::string reason;  // "" when the file was usable or missing
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, ""},
      {"not JSON", [](const std::string& f) { testing_support::write_file(f, "servers: none"); },
       "not valid JSON: "},
      {"a folder", [](const std::string& f) { std::filesystem::create_directories(f); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder tmp;
    const std::string dir = tmp / "org.lumivex.desktop";
    std::filesystem::create_directories(dir);
    c.prepare(dir + "/servers.json");
    AppState state{dir, host_platform_info(dir), load_settings(dir)};
    CommandTable table{state};
    register_commands(table, settings_commands());
    EXPECT_TRUE(table.is_sync("settings_load_problem"));
    CommandResult problem = table.call("settings_load_problem", Json::object());
    ASSERT_TRUE(problem.has_value()) << problem.error();
    if (c.reason.empty()) {
      EXPECT_TRUE(problem->is_null()) << problem->dump();
      continue;
    }
    EXPECT_EQ((*problem)["file"], dir + "/servers.json");
    EXPECT_EQ((*problem)["backup"], dir + "/servers.json.bak");
    EXPECT_NE((*problem)["reason"].get<std::string>().find(c.reason), std::string::npos) << problem->dump();
    if (c.name == "a folder") continue;  // a folder cannot be kept as a file
    ASSERT_TRUE(table.call("save_settings", Json::object({{"settings", remote_settings("GPU")}})).has_value());
    EXPECT_TRUE(table.call("settings_load_problem", Json::object())->is_null());
    EXPECT_EQ(read_file(dir + "/servers.json.bak"), "servers: none");
  }
}

TEST(SettingsCommands, SaveAnswersTheStoredRecordWithoutUnknownKeys) {
  Fixture f;
  Json settings = remote_settings("GPU");
  settings["theme"] = "dark";
  settings["servers"][0]["id"] = "0F8FAD5BD9CB469FA16570867728950E";
  CommandResult saved = f.table.call("save_settings", Json::object({{"settings", settings}, {"other", 1}}));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_FALSE(saved->contains("theme"));
  EXPECT_EQ((*saved)["servers"][0]["id"], kId);
  EXPECT_EQ((*saved)["selectedServerId"], kId);
  EXPECT_EQ((*saved)["vllm"], settings_to_json(default_settings())["vllm"]);  // missing: defaults
  EXPECT_EQ(saved->dump(2), read_file(f.dir + "/servers.json"));
  EXPECT_EQ(*f.table.call("get_settings", Json::object()), *saved);
}

TEST(SettingsCommands, RefusedSavesChangeNothing) {
  Fixture f;
  const std::string file_before = read_file(f.dir + "/servers.json");
  const Json before = *f.table.call("get_settings", Json::object());
  struct Case {
    Json args;
    std::string error;  // exact
    ErrorCode code = ErrorCode::InvalidArguments;
    std::string field = {};  // where a refused field is, in the arguments
  };
  Json out_of_range = remote_settings("GPU");
  out_of_range["servers"][0]["port"] = 70000;
  Json wrong_type = remote_settings("GPU");
  wrong_type["mlx"] = Json::object({{"pythonPath", "p"}, {"port", "8080"}});
  Json bad_host = remote_settings("GPU");
  bad_host["servers"][0]["hostname"] = "-oProxyCommand=x";
  Json bad_args = remote_settings("GPU");
  bad_args["modelSettings"] = Json::array({{{"serverId", kId}, {"model", "llama"}, {"extraArgs", "--x"}},
                                           {{"serverId", kId}, {"model", "qwen"}, {"extraArgs", "--x 'y"}}});
  const std::vector<Case> cases = {
      {Json::object(), "Invalid arguments for command save_settings: missing required key settings."},
      {Json::object({{"settings", "{}"}}), "Invalid arguments for command save_settings: key settings must be an object."},
      {Json::object({{"settings", out_of_range}}),
       "Invalid arguments for command save_settings: key settings is invalid: servers[0].port must be an integer "
       "from 0 to 65535."},
      {Json::object({{"settings", wrong_type}}),
       "Invalid arguments for command save_settings: key settings is invalid: mlx.port must be an integer from 0 "
       "to 65535."},
      {Json::object({{"settings", Json::object()}}),
       "Invalid arguments for command save_settings: key settings is invalid: servers is missing."},
      {Json::object({{"settings", remote_settings("")}}), "Server: Name cannot be empty.", ErrorCode::InvalidField,
       "/settings/servers/0/name"},
      {Json::object({{"settings", bad_host}}), "GPU: Hostname contains characters that are not allowed.",
       ErrorCode::InvalidField, "/settings/servers/0/hostname"},
      {Json::object({{"settings", bad_args}}), "Arguments for qwen: a single quote (') is never closed.",
       ErrorCode::InvalidField, "/settings/modelSettings/1/extraArgs"},
  };
  for (const Case& c : cases) {
    CommandResult answer = f.table.call("save_settings", c.args);
    ASSERT_FALSE(answer.has_value()) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(answer.code(), c.code) << c.error;
    EXPECT_EQ(answer.failure().field, c.field) << c.error;
  }
  EXPECT_EQ(*f.table.call("get_settings", Json::object()), before);
  EXPECT_EQ(read_file(f.dir + "/servers.json"), file_before);
}

}  // namespace
}  // namespace lumivex
