// What the native side knows about the host: its system, where the settings
// folder lives and whether local servers serve models with MLX.
//
// This is the one place that knows which system the program was built for;
// everything else takes a PlatformInfo or a settings folder as a value.
// Every function may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "settings/settings.h"

namespace lumivex {

// The application identifier that names the settings folder.
inline constexpr const char* kApplicationId = "org.lumivex.desktop";

enum class HostOs { Linux, MacOS };

// The system this program was built for.
HostOs this_host_os();

// The parts of the environment the settings folder depends on.
struct HomeEnvironment {
  std::optional<std::string> home;             // $HOME
  std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME
  std::optional<std::string> user_db_home;     // home folder of the user database entry
};

// The environment of this process.
HomeEnvironment read_home_environment();

// The settings folder for `os` and `env`: on macOS
// "$HOME/Library/Application Support/org.lumivex.desktop"; on Linux
// "$XDG_CONFIG_HOME/org.lumivex.desktop" when that is an absolute path, else
// "$HOME/.config/org.lumivex.desktop". The home folder is $HOME when set and
// not empty, else the user database entry; an error when neither gives one.
Result<std::string> config_dir_for(HostOs os, const HomeEnvironment& env);

// The settings folder of this process (not created here).
Result<std::string> config_dir_from_environment();

// The platform record for `os` with the settings file inside `config_dir`.
PlatformInfo platform_info_for(HostOs os, const std::string& config_dir);

// The platform record of this host.
PlatformInfo host_platform_info(const std::string& config_dir);

}  // namespace lumivex
