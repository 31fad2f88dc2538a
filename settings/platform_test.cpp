/*
 * Tests the settings-folder rules on hand-made environments, the platform record for each system,
 * and the resolution of this process's real environment. The last test forks one child per case,
 * so setenv, unsetenv and setuid never change the test process itself. The child writes its answer
 * into a pipe for the parent to read back.
 */
#include "settings/platform.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace lumivex {
namespace {

TEST(Platform, SettingsFolderFollowsTheSystemsRules) {
  const std::string id = "org.lumivex.desktop";
  struct Case {
    HostOs os;
    HomeEnvironment env;
    std::string expected;  // empty: no folder can be found
  };
  // Covers a trailing slash on HOME, absolute, relative and empty XDG paths, the fallback from an
  // empty or unset HOME to the database entry, an XDG folder with no home at all, and macOS
  // ignoring XDG.
  const std::vector<Case> cases = {
      {HostOs::Linux, {"/home/u", std::nullopt, "/db"}, "/home/u/.config/" + id},
      {HostOs::Linux, {"/home/u/", std::nullopt, "/db"}, "/home/u/.config/" + id},
      {HostOs::Linux, {"/home/u", "/xdg/cfg", "/db"}, "/xdg/cfg/" + id},
      {HostOs::Linux, {"/home/u", "relative/cfg", "/db"}, "/home/u/.config/" + id},
      {HostOs::Linux, {"/home/u", "", "/db"}, "/home/u/.config/" + id},
      {HostOs::Linux, {"", std::nullopt, "/db/u"}, "/db/u/.config/" + id},
      {HostOs::Linux, {std::nullopt, std::nullopt, "/db/u"}, "/db/u/.config/" + id},
      {HostOs::Linux, {std::nullopt, "/xdg", std::nullopt}, "/xdg/" + id},
      {HostOs::Linux, {std::nullopt, std::nullopt, std::nullopt}, ""},
      {HostOs::Linux, {"", "relative", ""}, ""},
      {HostOs::MacOS, {"/Users/u", "/xdg", "/db"}, "/Users/u/Library/Application Support/" + id},
      {HostOs::MacOS, {std::nullopt, std::nullopt, "/Users/db"}, "/Users/db/Library/Application Support/" + id},
      {HostOs::MacOS, {std::nullopt, "/xdg", std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> dir = config_dir_for(c.os, c.env);
    // Labels a failing case with its HOME and XDG values, with "<unset>" standing for nullopt.
    std::string where = c.env.home.value_or("<unset>") + " " + c.env.xdg_config_home.value_or("<unset>");
    if (c.expected.empty()) {
      ASSERT_FALSE(dir.has_value()) << where;
      EXPECT_EQ(dir.error(), "Cannot find the settings folder: no home folder is known for this user.");
    } else {
      ASSERT_TRUE(dir.has_value()) << where;
      EXPECT_EQ(*dir, c.expected) << where;
    }
  }
}

TEST(Platform, InfoNamesTheSystemAndTheSettingsFile) {
  PlatformInfo mac = platform_info_for(HostOs::MacOS, "/Users/u/Library/Application Support/org.lumivex.desktop");
  EXPECT_EQ(mac.os, "macos");
  EXPECT_EQ(mac.configPath, "/Users/u/Library/Application Support/org.lumivex.desktop/servers.json");
  EXPECT_TRUE(mac.localUsesMlx);
  EXPECT_FALSE(mac.localUsesWsl);

  PlatformInfo linux = platform_info_for(HostOs::Linux, "/home/u/.config/org.lumivex.desktop");
  EXPECT_EQ(linux.os, "linux");
  EXPECT_EQ(linux.configPath, "/home/u/.config/org.lumivex.desktop/servers.json");
  EXPECT_FALSE(linux.localUsesMlx);
  EXPECT_FALSE(linux.localUsesWsl);

#if defined(__APPLE__)
  EXPECT_EQ(host_platform_info("/x").os, "macos");
#else
  EXPECT_EQ(host_platform_info("/x").os, "linux");
#endif
}

// Runs config_dir_from_environment in a child process with HOME and
// XDG_CONFIG_HOME as given (nullptr: unset) and the user id `uid`; returns
// "ok:<folder>" or "error:<text>".
std::string resolve_in_child(const char* home, const char* xdg, uid_t uid) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The child changes only its own environment and user. It leaves with _exit, which skips the
  // exit handlers and buffered output it inherited from the test process.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    home ? ::setenv("HOME", home, 1) : ::unsetenv("HOME");
    xdg ? ::setenv("XDG_CONFIG_HOME", xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    // Switches user only when a different id is asked for. A failing setuid ends the child with
    // status 2 before anything is written, so the parent returns "".
    if (uid != ::getuid() && ::setuid(uid) != 0) ::_exit(2);
    Result<std::string> dir = config_dir_from_environment();
    std::string answer = dir ? "ok:" + *dir : "error:" + dir.error();
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads until the child's write end closes at _exit. The parent closed its own copy of that end
  // first, so the read loop reaches end of file instead of blocking.
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

TEST(Platform, ResolvesTheFolderOfThisProcessFromItsEnvironment) {
#if defined(__APPLE__)
  GTEST_SKIP() << "the Linux folder rules";
#endif
  const std::string id = "org.lumivex.desktop";
  EXPECT_EQ(resolve_in_child("/tmp/h", nullptr, ::getuid()), "ok:/tmp/h/.config/" + id);
  EXPECT_EQ(resolve_in_child("/tmp/h", "/tmp/x", ::getuid()), "ok:/tmp/x/" + id);
  passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  // With HOME and XDG_CONFIG_HOME both unset, the folder must come from this user's database
  // entry.
  EXPECT_EQ(resolve_in_child(nullptr, nullptr, ::getuid()), "ok:" + std::string(me->pw_dir) + "/.config/" + id);
  // Becoming a user id with no database entry takes setuid to another id, which only root may do.
  if (::getuid() != 0) GTEST_SKIP() << "a user without a database entry needs root to become";
  // A user id with no entry in the user database, and no HOME: no folder.
  uid_t stranger = 54321;
  while (::getpwuid(stranger)) ++stranger;
  // The first unused id counting up from 54321 has no database entry and HOME is unset, so no home
  // folder can be found.
  EXPECT_EQ(resolve_in_child(nullptr, nullptr, stranger),
            "error:Cannot find the settings folder: no home folder is known for this user.");
}

}  // namespace
}  // namespace lumivex
