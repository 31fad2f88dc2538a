// File helpers for tests that work in a temporary folder (see temp_dir.h).
#pragma once

#include <sys/stat.h>

#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumivex::testing_support {

// The one temporary-folder helper of the tests, under the name the settings
// tests use.
using TestFolder = TempDir;

// The whole content of a file, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The permission bits of a file, or -1 when it does not exist.
inline int file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

}  // namespace lumivex::testing_support
