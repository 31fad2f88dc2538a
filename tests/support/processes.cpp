#include "support/processes.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace lumivex::testing_support {
namespace {

struct Stat {
  char state = '?';
  pid_t pgid = -1;
};

// Reads state and process group of `pid` from /proc/PID/stat; false when gone.
bool read_stat(pid_t pid, Stat& stat) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name in parentheses may hold spaces: parse after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  pid_t ppid = 0;
  rest >> stat.state >> ppid >> stat.pgid;
  return static_cast<bool>(rest);
}

}  // namespace

std::vector<pid_t> live_processes_in_group(pid_t pgid) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    Stat stat;
    if (read_stat(static_cast<pid_t>(pid), stat) && stat.pgid == pgid && stat.state != 'Z' && stat.state != 'X') {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(dir);
  return found;
}

bool process_alive(pid_t pid) {
  Stat stat;
  return read_stat(pid, stat) && stat.state != 'Z' && stat.state != 'X';
}

bool wait_until_group_gone(pid_t pgid, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!live_processes_in_group(pgid).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace lumivex::testing_support
