// The stand-in nvidia-smi for local runs: puts a folder holding `nvidia-smi`,
// which prints the recorded report `fixture` of tests/fixtures/gpu, first on
// this process's PATH (local runs keep it in front), and restores PATH and
// removes the folder when done.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_paths.h"

namespace lumivex::testing_support {

class LocalNvidiaSmi {
 public:
  explicit LocalNvidiaSmi(const std::string& fixture) : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    dir_ = std::filesystem::temp_directory_path() / ("lvx-smi-" + std::to_string(getpid()) + "-" + fixture);
    std::filesystem::create_directories(dir_);
    const std::string fixtures = source_dir() + "/tests/fixtures/gpu";
    std::ofstream(dir_ / "nvidia-smi") << "#!/bin/sh\nexec '" << fixtures << "/nvidia-smi' '" << fixtures << "/"
                                       << fixture << "' \"$@\"\n";
    std::filesystem::permissions(dir_ / "nvidia-smi", std::filesystem::perms::owner_all);
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~LocalNvidiaSmi() {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  LocalNvidiaSmi(const LocalNvidiaSmi&) = delete;
  LocalNvidiaSmi& operator=(const LocalNvidiaSmi&) = delete;

 private:
  std::string old_path_;
  std::filesystem::path dir_;
};

}  // namespace lumivex::testing_support
