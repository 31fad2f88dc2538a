// What a download job's state file says, for the page: its byte counts, its
// speed from the last two readings of its bytes, and its error code (see
// download_job_script.h) in words.
//
// Thread-safety: any thread; the speed samples are behind a lock of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace lumivex {

// Bytes per second of the job `key` at `bytes` done, from its last readings
// at least half a second apart; 0 at its first reading.
double speed_of(const std::string& key, uint64_t bytes);

// Forgets the readings of the job `key` (it ended or was cancelled).
void forget_speed(const std::string& key);

// A count written by the job script: decimal digits that fit 64 bits.
std::optional<uint64_t> count_of(const std::string& text);

// The words for a job's error `code`, with the job's state `fields`.
std::string job_error_text(const std::string& code, const std::map<std::string, std::string>& fields);

}  // namespace lumivex
