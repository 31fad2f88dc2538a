#include "settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <map>
#include <optional>
#include <system_error>

#include "settings/settings_json.h"

namespace fs = std::filesystem;

namespace lumivex {
namespace {

std::string system_error_text(int error) { return std::system_category().message(error); }

// Serialises the writes of the settings files (a save, a first start's
// defaults), which may wait for the disk for a long time.
std::mutex store_mutex;
// Settings folders whose servers.json could not be used at start, with the
// reader's message, until a save has kept a copy of it. A lock of their own,
// never held across a write, so that asking for them (the page does at every
// start, on the GUI thread) never waits for a first start's flush to disk.
std::mutex problems_mutex;
std::map<std::string, std::string> unusable_files;

bool is_unusable(const std::string& config_dir) {
  std::lock_guard lock(problems_mutex);
  return unusable_files.count(config_dir) != 0;
}
// How many times a save has written each settings folder's file in this
// process.
std::map<std::string, unsigned> save_counts;

unsigned saves_of(const std::string& config_dir) {
  std::lock_guard lock(store_mutex);
  auto found = save_counts.find(config_dir);
  return found == save_counts.end() ? 0 : found->second;
}

// Records why the file of `config_dir` could not be used, or, with nullopt,
// that it could.
void remember_unusable(const std::string& config_dir, std::optional<std::string> reason) {
  std::lock_guard lock(problems_mutex);
  if (reason) {
    unusable_files[config_dir] = std::move(*reason);
  } else {
    unusable_files.erase(config_dir);
  }
}

// Why reading `path` whole failed, or nothing on success. ENOENT is reported
// as such so that a missing file can be told from an unreadable one.
std::optional<int> read_whole(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return error;
    }
    out->append(buffer, size_t(n));
  }
  ::close(fd);
  return std::nullopt;
}

// Writes all of `text` to `fd`; the errno of a failed write, else nothing.
std::optional<int> write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  return std::nullopt;
}

// Pushes the file's data to stable storage: a full device flush where the
// system has one, else fsync. Failures other than interruption are ignored.
void flush_to_storage(int fd) {
  int r = -1;
#ifdef F_FULLFSYNC
  do {
    r = ::fcntl(fd, F_FULLFSYNC);
  } while (r == -1 && errno == EINTR);
#endif
  if (r == 0) return;
  do {
    r = ::fsync(fd);
  } while (r == -1 && errno == EINTR);
}

// Makes renames inside `dir` durable; failures are ignored.
void flush_folder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  flush_to_storage(fd);
  ::close(fd);
}

// Writes `text` to `path` with owner-only permissions and flushes it.
// Returns success or the system's error text.
Status write_flushed(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error_text(errno));
  ::fchmod(fd, 0600);  // an existing file keeps its old mode through O_CREAT
  if (std::optional<int> error = write_all(fd, text)) {
    ::close(fd);
    return fail(system_error_text(*error));
  }
  flush_to_storage(fd);
  ::close(fd);
  return ok_status();
}

// Keeps the current servers.json as servers.json.bak before it is replaced.
// A hard link keeps its bytes even when this process cannot read them; where
// links are not supported the bytes are copied. No file: nothing to keep.
Status keep_backup(const std::string& config_dir) {
  const std::string file = (fs::path(config_dir) / kSettingsFileName).string();
  const std::string backup = (fs::path(config_dir) / kSettingsBackupName).string();
  const std::string staged = backup + ".tmp";
  ::unlink(staged.c_str());
  if (::link(file.c_str(), staged.c_str()) != 0) {
    int error = errno;
    if (error == ENOENT) return ok_status();
    std::string bytes;
    if (std::optional<int> read_error = read_whole(file, &bytes)) {
      if (*read_error == ENOENT) return ok_status();
      return fail(system_error_text(*read_error));
    }
    if (Status written = write_flushed(staged, bytes); !written) return written;
  }
  // When the backup already is a link to the same file, rename() succeeds
  // without removing the staged name, so it is removed in every case.
  int renamed = ::rename(staged.c_str(), backup.c_str());
  int error = errno;
  ::unlink(staged.c_str());
  if (renamed != 0) return fail(system_error_text(error));
  return ok_status();
}

}  // namespace

Status write_settings_file(const std::string& config_dir, const Settings& settings) {
  std::error_code ec;
  fs::create_directories(fs::path(config_dir), ec);
  if (ec) return fail(ec.message());
  const std::string file = (fs::path(config_dir) / kSettingsFileName).string();
  const std::string temp = (fs::path(config_dir) / kSettingsTempName).string();
  if (Status written = write_flushed(temp, settings_file_text(settings)); !written) return written;
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(system_error_text(errno));
  ::chmod(file.c_str(), 0600);
  flush_folder(config_dir);
  return ok_status();
}

StartSettings read_start_settings(const std::string& config_dir) {
  const unsigned saves_before = saves_of(config_dir);
  const std::string file = (fs::path(config_dir) / kSettingsFileName).string();
  std::string text;
  std::optional<int> read_error = read_whole(file, &text);
  bool missing = read_error && *read_error == ENOENT;
  if (read_error && !missing) {
    remember_unusable(config_dir, system_error_text(*read_error));
    return {default_settings(), false};
  }
  StartSettings start{default_settings(), true, saves_before};
  if (!missing) {
    Result<Settings> parsed = parse_settings_text(text);
    if (!parsed) {
      remember_unusable(config_dir, parsed.error());
      return {std::move(start.settings), false};
    }
    if (!parsed->servers.empty()) {
      remember_unusable(config_dir, std::nullopt);
      return {std::move(parsed).value(), false};
    }
    // The user removed every server: start again from the default local
    // server, but keep the vLLM and MLX settings they chose.
    start.settings.vllm = parsed->vllm;
    start.settings.mlx = parsed->mlx;
  }
  remember_unusable(config_dir, std::nullopt);
  return start;
}

Status write_start_settings(const std::string& config_dir, const StartSettings& start) {
  std::lock_guard lock(store_mutex);
  auto saves = save_counts.find(config_dir);
  if (saves != save_counts.end() && saves->second != start.saves_before) return ok_status();
  return write_settings_file(config_dir, start.settings);
}

Settings load_settings(const std::string& config_dir) {
  StartSettings start = read_start_settings(config_dir);
  // A failure leaves these settings for this run only.
  if (start.write_needed) (void)write_start_settings(config_dir, start);
  return std::move(start.settings);
}

std::optional<std::string> settings_load_problem(const std::string& config_dir) {
  std::lock_guard lock(problems_mutex);
  auto found = unusable_files.find(config_dir);
  if (found == unusable_files.end()) return std::nullopt;
  return found->second;
}

Result<Settings> save_settings(SettingsHolder& current, Settings settings) {
  if (Status valid = validate_settings(settings); !valid) return valid.failure();
  Settings stored = normalize_selection(std::move(settings));
  std::lock_guard lock(store_mutex);
  const bool keep_old = is_unusable(current.config_dir);
  if (keep_old) {
    if (Status kept = keep_backup(current.config_dir); !kept) return kept.failure();
  }
  if (Status written = write_settings_file(current.config_dir, stored); !written) return written.failure();
  if (keep_old) remember_unusable(current.config_dir, std::nullopt);
  ++save_counts[current.config_dir];
  current.replace_settings(stored);
  return stored;
}

}  // namespace lumivex
