// What the two halves of the process module share: spawn.cpp starts the
// children, run_process.cpp reads them to their end and keeps the list of
// those running for kill_running_processes.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace lumivex {

// The system's text for the error number `error`.
inline std::string os_error_text(int error) { return std::generic_category().message(error); }

// How many times kill_running_processes has run so far: a child spawned
// before a call but listed as running after it is killed as it is listed.
uint64_t kill_calls_so_far();

}  // namespace lumivex
