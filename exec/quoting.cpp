#include "exec/quoting.h"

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

Result<std::string> shell_dir(const std::string& directory) {
  std::string dir = trim_whitespace(directory);
  if (dir.empty()) return fail("Model Directory is not configured. Set it in Settings.");
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir == "~") return std::string("~");
  if (dir.rfind("~/", 0) == 0) return "~/" + shell_quote(dir.substr(2));
  return shell_quote(dir);
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string expand_key_path(const std::string& path) {
  std::string trimmed = trim_whitespace(path);
  const bool tilde = trimmed == "~" || trimmed.rfind("~/", 0) == 0 || trimmed.rfind("~\\", 0) == 0;
  if (!tilde) return trimmed;
  const std::string home = home_directory();
  if (home.empty()) return trimmed;
  return home + trimmed.substr(1);
}

}  // namespace lumivex
