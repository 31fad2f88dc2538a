// The files of SSH control masters on this computer: the private folder
// their sockets live in, finding a master's socket by its number, whether a
// master still listens on one, the error file a master leaves, and the ssh
// program a master is started with.
//
// Thread-safety: functions of the file system only; call them from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumivex {

// A new private folder (mode 0700) for sockets under /tmp, which keeps every
// socket path short (TMPDIR may be long); "" when it cannot be made.
std::string make_socket_folder();

// The literal path of the socket in `folder` whose name starts with
// "<number>-", or "" when there is none yet.
std::string find_socket(const std::string& folder, uint64_t number);

// Every entry of `folder` (but "." and ".."), as paths.
std::vector<std::string> folder_entries(const std::string& folder);

// Whether `path` is a socket file.
bool socket_exists(const std::string& path);

// Whether a master listens on `path`: a master that was killed leaves its
// socket file behind, and ssh would then say so on every run.
bool master_listens(const std::string& path);

// The last `most` bytes of the file at `path`, or "" when it cannot be read.
std::string read_file_end(const std::string& path, size_t most);

// The ssh that a run of its own would start: the first on the application's
// PATH (local shells get a longer PATH, which must not decide). "" when none.
std::string find_ssh();

}  // namespace lumivex
