// The user's home folder: the one place that reads it from the environment
// and from the user database.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace lumivex {

// The home folder of the user database entry of this process's user, or none.
std::optional<std::string> user_database_home();

// $HOME when it is set and not empty, else the user database's home folder,
// else "".
std::string home_directory();

}  // namespace lumivex
