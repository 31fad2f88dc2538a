// What a test can see of the machine's processes (Linux /proc), to check
// that a run left nothing behind.
//
// Thread-safety: the functions only read /proc; call them from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace lumivex::testing_support {

// The ids of every process in process group `pgid` that has not ended (a
// zombie waiting to be reaped counts as ended).
std::vector<pid_t> live_processes_in_group(pid_t pgid);

// True when process `pid` exists and has not ended.
bool process_alive(pid_t pid);

// Waits up to `patience` for process group `pgid` to be empty; true when it is.
bool wait_until_group_gone(pid_t pgid, std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

}  // namespace lumivex::testing_support
