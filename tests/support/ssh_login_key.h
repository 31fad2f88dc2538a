// A client key of one test's own that the SSH test hosts accept, and what
// the hosts' logs and the process table say about it: how many logins sshd
// accepted with it (with reuse off, one per run) and which control masters
// were started with it. A test that logs in with its own key counts only its
// own logins while other tests use the shared hosts at the same time.
//
// Thread-safety: one object per test; the counts read files and /proc.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "exec/runner.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace lumivex::testing_support {

// Runs `script` under the local shell; a failure fails the test.
inline std::string run_locally(const std::string& script) {
  Server machine;
  machine.kind = "local";
  const ScriptOutput result = run_script(machine, script, 30);
  EXPECT_EQ(result.code, 0) << script << "\n" << result.output;
  return result.output;
}

class TestKey {
 public:
  TestKey() {
    path_ = dir_.path() + "/id";
    run_locally("ssh-keygen -q -t ed25519 -N '' -C lumivex-reuse-test -f " + shell_quote(path_));
    const std::string authorized = test_state_dir() + "/ssh/authorized_keys";
    run_locally("flock " + shell_quote(authorized) + " sh -c 'cat \"$1\" >>\"$2\"' sh " + shell_quote(path_ + ".pub") + " " +
          shell_quote(authorized));
    std::istringstream listing(run_locally("ssh-keygen -lf " + shell_quote(path_ + ".pub")));
    std::string bits;
    listing >> bits >> fingerprint_;
  }
  const std::string& path() const { return path_; }

  // Logins with this key that either test host has accepted so far.
  int logins() const {
    int count = 0;
    for (const char* name : {"sshd_port.log", "sshd_port_nodocker.log"}) {
      std::ifstream log(test_state_dir() + "/ssh/" + name);
      for (std::string line; std::getline(log, line);) {
        if (contains(line, "Accepted publickey") && contains(line, fingerprint_)) ++count;
      }
    }
    return count;
  }

  // Master processes started with this key (their command line names it).
  std::vector<pid_t> master_pids() const {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      // Read with plain calls: a process that ends meanwhile makes the read fail.
      std::string cmdline;
      const int fd = ::open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) cmdline.append(buffer, static_cast<size_t>(n));
      ::close(fd);
      if (contains(cmdline, std::string("ControlMaster=yes")) && contains(cmdline, path_ + '\0')) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
  }
  int masters() const { return static_cast<int>(master_pids().size()); }

  // Waits a while for the number of masters to reach `n`.
  bool masters_become(int n) const {
    for (int i = 0; i < 100; ++i) {
      if (masters() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return masters() == n;
  }

  // sshd writes its log line a moment after the login; wait for `n` of them.
  int logins_after_settling(int at_least) const {
    for (int i = 0; i < 40 && logins() < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return logins();
  }

 private:
  TempDir dir_;
  std::string path_;
  std::string fingerprint_;
};

}  // namespace lumivex::testing_support
