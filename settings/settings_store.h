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

// The settings to start with; never fails. No file: the defaults, written to
// the folder (a failed write is ignored). A valid file with an empty server
// list: the default server list and selection with the file's vLLM and MLX
// settings, written the same way. An unreadable or invalid file: the defaults, and the file is left
// as it is (and remembered, see above). Otherwise the file's settings as read.
Settings load_settings(const std::string& config_dir);

// What load_settings starts with, read the same way but not written:
// `write_needed` says whether load_settings would write it (no file, or an
// empty server list). For a start that writes the file off its own thread.
struct StartSettings {
  Settings settings;
  bool write_needed = false;
  unsigned saves_before = 0;  // saves of the folder in this process before the read
};
StartSettings read_start_settings(const std::string& config_dir);

// Writes `start`'s settings as load_settings does, unless a save has written
// the folder's file since `start` was read: a start's defaults written late
// never replace what the user saved meanwhile. Returns success (also when
// skipped) or the system's error text.
Status write_start_settings(const std::string& config_dir, const StartSettings& start);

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
