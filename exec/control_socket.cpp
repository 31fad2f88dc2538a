/*
 * Works with the files SSH control masters leave on this computer through plain POSIX calls:
 * making the private socket folder, listing it, finding a socket by its number, telling a
 * listening master from a leftover socket file, reading the tail of a message file, and looking up
 * ssh on PATH. None of the functions keeps state of its own, and failures come back as "", false
 * or an empty list rather than as errors.
 */
#include "exec/control_socket.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace lumivex {

std::string make_socket_folder() {
  // mkdtemp replaces the XXXXXX in this buffer with the name it chose, so on success the buffer
  // itself is the folder's path.
  char name[] = "/tmp/lumivex-ssh-XXXXXX";  // mkdtemp makes it with mode 0700
  return ::mkdtemp(name) ? std::string(name) : std::string();
}

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> paths;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") paths.push_back(folder + "/" + name);
    }
    ::closedir(dir);
  }
  return paths;
}

std::string find_socket(const std::string& folder, uint64_t number) {
  // The dash after the number keeps 3 from matching a socket of 31: "/tmp/d/31-x" does not start
  // with "/tmp/d/3-".
  const std::string prefix = folder + "/" + std::to_string(number) + "-";
  for (const std::string& path : folder_entries(folder)) {
    // Names with a '.' anywhere after the prefix are skipped, so "3-abc" matches while "3-abc.tmp"
    // does not; among several matches the first in directory order wins.
    if (path.rfind(prefix, 0) == 0 && path.find('.', prefix.size()) == std::string::npos) return path;
  }
  return "";
}

bool socket_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool master_listens(const std::string& path) {
  sockaddr_un addr{};
  // The path and its terminating NUL must fit in sun_path; a longer path is reported as not
  // listening.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket to test with, an existing socket file is taken as a listening master.
  if (fd < 0) return socket_exists(path);
  // connect succeeds only while some process accepts on the path; a file left by a killed master
  // refuses the connection.
  const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return listening;
}

std::string read_file_end(const std::string& path, size_t most) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  // Example: a 1000-byte file with most 300 starts at 700 and reads 300 bytes. gcount then trims
  // the text if the file shrank in the meantime.
  const std::streamoff start = size > static_cast<std::streamoff>(most) ? size - static_cast<std::streamoff>(most) : 0;
  in.seekg(start);
  std::string text(static_cast<size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string find_ssh() {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  const std::string list = path;
  size_t start = 0;
  // The <= lets a trailing ':' yield a last empty entry, and empty entries mean the current
  // folder. So "/usr/bin:" checks /usr/bin/ssh, then ./ssh.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string dir = end > start ? list.substr(start, end - start) : ".";
    const std::string candidate = dir + "/ssh";
    struct stat info {};
    // Only a regular file that this process may execute counts; a directory or a non-executable
    // file named ssh is passed over.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace lumivex
