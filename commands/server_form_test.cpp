// The server form's checks on this computer and the resolved server address,
// through the command table, with an ssh configuration written for the test.
#include "commands/server_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commands/command_table.h"
#include "commands/endpoint.h"
#include "settings/platform.h"
#include "settings/settings_json.h"
#include "settings/settings_store.h"
#include "support/scoped_env.h"
#include "support/test_folder.h"

namespace lumivex {
namespace {

using testing_support::ScopedEnv;
using testing_support::TestFolder;

constexpr const char* kRemote = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kLocal = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// HOME points at a fresh folder so "~" expands there. The folder holds a key, a link to it and a
// link to a missing file.
TEST(CheckKeyFile, SaysWhatIsWrongWithThePath) {
  TestFolder home;
  ScopedEnv env("HOME", home.path());
  ::mkdir((home / ".ssh").c_str(), 0700);
  std::ofstream(home / ".ssh/id_ed25519") << "key";
  ::symlink((home / ".ssh/id_ed25519").c_str(), (home / ".ssh/linked").c_str());
  ::symlink((home / ".ssh/gone").c_str(), (home / ".ssh/dangling").c_str());

  struct Case {
    std::string written;
    std::string path;
    bool usable;
    std::string problem;
    std::string warning;
  };
  const auto missing = [](const std::string& path) {
    return "There is no file " + path + " on this computer; ssh goes on without it.";
  };
  // Blanks around the path are trimmed before "~" is expanded. A link to the key is usable because
  // status follows it, while a dangling link is reported as missing, a warning only. /dev/null
  // exists but is not a regular file, so it is a problem.
  const Case cases[] = {
      {"", "", true, "", ""},
      {"  ", "", true, "", ""},
      {" ~/.ssh/id_ed25519 ", home / ".ssh/id_ed25519", true, "", ""},
      {home / ".ssh/linked", home / ".ssh/linked", true, "", ""},
      {"~/.ssh/id_rsa", home / ".ssh/id_rsa", false, "", missing(home / ".ssh/id_rsa")},
      {"~/.ssh/dangling", home / ".ssh/dangling", false, "", missing(home / ".ssh/dangling")},
      {"~/.ssh", home / ".ssh", false, home / ".ssh" + " is a folder; choose the private key file inside it.", ""},
      {"/dev/null", "/dev/null", false, "/dev/null is not a key file.", ""},
  };
  for (const Case& c : cases) {
    const KeyFileCheck check = check_key_file(c.written);
    EXPECT_EQ(check.path, c.path) << c.written;
    EXPECT_EQ(check.usable, c.usable) << c.written;
    EXPECT_EQ(check.problem, c.problem) << c.written;
    EXPECT_EQ(check.warning, c.warning) << c.written;
  }

  // A key only its owner may read, for a user who is not its owner (root reads
  // everything, so the case needs an unprivileged user).
  if (::geteuid() != 0) {
    std::ofstream(home / ".ssh/locked") << "key";
    ::chmod((home / ".ssh/locked").c_str(), 0);
    EXPECT_EQ(check_key_file("~/.ssh/locked").problem, home / ".ssh/locked" + " cannot be read by this user.");
  }
}

// A missing folder or an empty request opens in HOME.
TEST(FileDialogFolder, ExistingFolderElseHome) {
  TestFolder home;
  ScopedEnv env("HOME", home.path());
  ::mkdir((home / ".ssh").c_str(), 0700);
  EXPECT_EQ(file_dialog_folder("~/.ssh"), home / ".ssh");
  EXPECT_EQ(file_dialog_folder(home / ".ssh"), home / ".ssh");
  EXPECT_EQ(file_dialog_folder("~/.nothing"), home.path());
  EXPECT_EQ(file_dialog_folder(""), home.path());
}

// The shared state with one remote server (host "gpubox") and the local one.
struct Fixture {
  TestFolder tmp;
  std::string config = tmp / "ssh_config";
  // Members rely on declaration order: config and state are built from tmp, and table from state.
  AppState state{tmp / "settings", host_platform_info(tmp / "settings"), Settings{}};
  CommandTable table{state};

  Fixture() {
    write_config("10.9.8.7");
    // The configuration file exists before the address cache is pointed at it.
    state.ssh_addresses.use_config_file(config);
    Settings settings = default_settings();
    settings.servers[0].id = kLocal;
    Server remote;
    remote.id = kRemote;
    remote.name = "GPU";
    remote.kind = "remote";
    remote.hostname = "gpubox";
    remote.port = 2222;
    settings.servers.push_back(remote);
    state.replace_settings(settings);
    register_all_commands(table);
  }
  void write_config(const std::string& address) const {
    // Host gpubox maps to the given address with user alice. trunc rewrites the whole file on each
    // call.
    std::ofstream(config, std::ios::trunc) << "Host gpubox\n  HostName " << address << "\n  User alice\n";
  }
  Json address(const std::string& id) {
    CommandResult answer = table.call("resolve_server_address", Json{{"serverId", id}});
    // A failed call becomes its error text, so cases compare it as a JSON string.
    return answer ? *answer : Json(answer.error());
  }
};

// check_key_path is synchronous. An empty problem or warning comes back as null, and a call
// without "path" fails.
TEST(ServerFormCommands, KeyPathCheckAnswersPathAndProblem) {
  Fixture f;
  EXPECT_TRUE(f.table.is_sync("check_key_path"));
  CommandResult missing = f.table.call("check_key_path", Json{{"path", f.tmp / "none"}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing,
            (Json{{"path", f.tmp / "none"},
                  {"usable", false},
                  {"problem", nullptr},
                  {"warning", "There is no file " + (f.tmp / "none") + " on this computer; ssh goes on without it."}}));
  EXPECT_EQ(*f.table.call("check_key_path", Json{{"path", f.tmp.path()}}),
            (Json{{"path", f.tmp.path()},
                  {"usable", false},
                  {"problem", f.tmp.path() + " is a folder; choose the private key file inside it."},
                  {"warning", nullptr}}));
  EXPECT_EQ(*f.table.call("check_key_path", Json{{"path", ""}}),
            (Json{{"path", ""}, {"usable", true}, {"problem", nullptr}, {"warning", nullptr}}));
  EXPECT_FALSE(f.table.call("check_key_path", Json::object()));
}

TEST(ServerFormCommands, AddressOfAnAliasFollowsTheSshConfigurationAndSavedSettings) {
  Fixture f;
  // The hostname and user come from the ssh configuration, but the port is the saved server's
  // 2222.
  EXPECT_EQ(f.address(kRemote), (Json{{"hostname", "10.9.8.7"}, {"user", "alice"}, {"port", 2222}}));
  EXPECT_EQ(f.address(kLocal), (Json{{"hostname", "127.0.0.1"}, {"user", nullptr}, {"port", nullptr}}));
  // An unknown id fails with the text "Invalid server id."
  EXPECT_EQ(f.address("nope"), Json("Invalid server id."));
  Server server = f.state.settings().servers[1];
  EXPECT_EQ(model_endpoint(f.state, server, 8001), "http://10.9.8.7:8001/v1");
  EXPECT_EQ(model_endpoint(f.state, f.state.settings().servers[0], 8001), "http://127.0.0.1:8001/v1");

  // The configuration changes: the address is kept until settings are saved.
  f.write_config("10.9.8.8");
  // The cached address is still answered after the file changes. Saving settings drops it, so the
  // next lookup reads the new file.
  EXPECT_EQ(f.address(kRemote)["hostname"], "10.9.8.7");
  CommandResult saved = f.table.call("save_settings", Json{{"settings", settings_to_json(f.state.settings())}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(f.address(kRemote)["hostname"], "10.9.8.8");
  EXPECT_EQ(model_endpoint(f.state, server, 8001), "http://10.9.8.8:8001/v1");

  // A configuration ssh refuses: the address fails with ssh's text, and the
  // endpoint host falls back to the host as written.
  std::ofstream(f.config, std::ios::trunc) << "Host gpubox\n  Bogus yes\n";
  // The cache is cleared by hand, without a save, so the refused configuration is the one read.
  f.state.ssh_addresses.clear();
  const Json refused = f.address(kRemote);
  ASSERT_TRUE(refused.is_string());
  // Only the option name is searched for in ssh's own message.
  EXPECT_NE(refused.get<std::string>().find("bogus"), std::string::npos) << refused;
  // When the address cannot be resolved, model_endpoint uses the hostname as written.
  EXPECT_EQ(model_endpoint(f.state, server, 8001), "http://gpubox:8001/v1");
}

}  // namespace
}  // namespace lumivex
