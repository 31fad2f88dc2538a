/*
 * Turns user text into shell words and expands a leading tilde in key paths, using plain character
 * loops plus the trimming and home-folder helpers of base/.
 */
#include "exec/quoting.h"

#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace lumivex {

std::string shell_quote(const std::string& text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string login_shell_word(const std::string& text) {
  std::string word;
  bool quoted = false;
  for (char c : text) {
    const bool escaped = c == '\'' || c == '\\';
    if (escaped == quoted) {
      word += '\'';
      quoted = !quoted;
    }
    if (escaped) word += '\\';
    word += c;
  }
  if (quoted) word += '\'';
  // Empty text would leave no word at all, so it becomes ''.
  return word.empty() ? "''" : word;
}

Result<std::string> shell_dir(const std::string& directory) {
  std::string dir = trim_whitespace(directory);
  if (dir.empty()) return fail(ErrorCode::NotConfigured, "Model Directory is not configured. Set it in Settings.");
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // Emptiness is tested before trailing slashes go, so "/" passes and yields ''. "~/" and "~//"
  // shrink to "~", which stays bare so the shell expands it.
  if (dir == "~") return std::string("~");
  // Only the part after "~/" is quoted, since a quoted tilde is not expanded; "~bob/..." does not
  // match and is quoted whole.
  if (dir.rfind("~/", 0) == 0) return "~/" + shell_quote(dir.substr(2));
  return shell_quote(dir);
}

std::string expand_key_path(const std::string& path) {
  std::string trimmed = trim_whitespace(path);
  const bool tilde = trimmed == "~" || trimmed.rfind("~/", 0) == 0 || trimmed.rfind("~\\", 0) == 0;
  if (!tilde) return trimmed;
  const std::string home = home_directory();
  if (home.empty()) return trimmed;
  // substr(1) keeps the separator, so "~/.ssh/key" becomes home + "/.ssh/key". When the home
  // folder is empty, the trimmed path is returned as written.
  return home + trimmed.substr(1);
}

}  // namespace lumivex
