// The settings file servers.json in the settings folder: reading it at start,
// writing it atomically, and the save that checks, writes and installs new
// settings in the shared state.
//
// Thread-safety: every function may be called from any thread. Saves are
// serialised among themselves, so the file and the current settings always
// end up agreeing on the last save. A settings file that could not be used
// at start is remembered per settings folder for the life of the process, so
// that the first save keeps its bytes as servers.json.bak before replacing it.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "settings/settings.h"

namespace lumivex {

// The settings file's name inside the settings folder, and its neighbours.
inline constexpr const char* kSettingsFileName = "servers.json";
inline constexpr const char* kSettingsTempName = "servers.json.tmp";
inline constexpr const char* kSettingsBackupName = "servers.json.bak";

// The settings to start with; never fails. No file, or a valid file with an
// empty server list: the defaults, written to the folder (a failed write is
// ignored). An unreadable or invalid file: the defaults, and the file is left
// as it is (and remembered, see above). Otherwise the file's settings as read.
Settings load_settings(const std::string& config_dir);

// Why the servers.json of `config_dir` could not be used at start (the
// reader's or the system's message), as long as no save has kept it as
// servers.json.bak; nothing when it was used or has been kept.
std::optional<std::string> settings_load_problem(const std::string& config_dir);

// Writes servers.json in `config_dir` (created when missing) through
// servers.json.tmp, a full flush and a rename, owner-only permissions.
// Returns success or the system's error text.
Status write_settings_file(const std::string& config_dir, const Settings& settings);

// Checks `settings`, normalises the selection, writes the file and makes the
// record the current settings of `current`. Returns the record as stored, or the
// check's message / the system's error text with nothing changed.
Result<Settings> save_settings(SettingsHolder& current, Settings settings);

}  // namespace lumivex
