/*
 * Works out where the settings folder lives and what the page is told about the host.
 * read_home_environment takes a snapshot of the environment. config_dir_for turns any such
 * snapshot into a folder by fixed rules, so tests can pass made-up environments. The
 * *_from_environment and host_* functions feed it this process's values and the system the program
 * was built for.
 */
#include "settings/platform.h"

#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace lumivex {

HostOs this_host_os() {
#if defined(__APPLE__)
  return HostOs::MacOS;
#else
  return HostOs::Linux;
#endif
}

namespace {

// An unset variable gives nullopt and a set but empty one gives ""; config_dir_for treats both as
// absent.
std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Adds "/" only when dir does not already end in one, so "/home/u/" and ".config" give
// "/home/u/.config" with no doubled slash.
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

HomeEnvironment read_home_environment() {
  return HomeEnvironment{env_var("HOME"), env_var("XDG_CONFIG_HOME"), user_database_home()};
}

Result<std::string> config_dir_for(HostOs os, const HomeEnvironment& env) {
  // $XDG_CONFIG_HOME counts only on Linux and only as an absolute path; "relative/cfg" or "" falls
  // through to the home folder.
  if (os == HostOs::Linux && env.xdg_config_home && !env.xdg_config_home->empty() &&
      env.xdg_config_home->front() == '/') {
    return join(*env.xdg_config_home, kApplicationId);
  }
  std::optional<std::string> home = env.home;
  // An empty $HOME counts as unset, so the user database's home folder is used instead.
  if (!home || home->empty()) home = env.user_db_home;
  if (!home || home->empty()) {
    return fail("Cannot find the settings folder: no home folder is known for this user.");
  }
  if (os == HostOs::MacOS) return join(join(*home, "Library/Application Support"), kApplicationId);
  return join(join(*home, ".config"), kApplicationId);
}

Result<std::string> config_dir_from_environment() {
  return config_dir_for(this_host_os(), read_home_environment());
}

PlatformInfo platform_info_for(HostOs os, const std::string& config_dir) {
  PlatformInfo info;
  // Any system other than macOS reports "linux".
  info.os = os == HostOs::MacOS ? "macos" : "linux";
  info.configPath = join(config_dir, "servers.json");
  info.localUsesMlx = os == HostOs::MacOS;
  info.localUsesWsl = false;
  return info;
}

PlatformInfo host_platform_info(const std::string& config_dir) {
  return platform_info_for(this_host_os(), config_dir);
}

}  // namespace lumivex
