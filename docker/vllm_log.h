// Reading a vLLM container's log tail: which line explains why the server
// did not come up, and what the user should change. vLLM prints long
// tracebacks whose last line is often only a wrapper ("Engine core
// initialization failed. See root cause above"); the matcher looks for the
// known root causes anywhere in the tail and skips the wrappers.
//
// Lines may carry the process prefixes of newer vLLM versions
// ("(EngineCore_DP0 pid=123) ", "(APIServer pid=45) ") and ANSI colour codes;
// both are removed before matching. The scan is linear in the length of the
// text and never looks at more than a bounded part of any one line, so any
// log a server sends can be read.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivex {

// What a log tail says about a failed start.
struct LogDiagnosis {
  // The line that explains the failure: the root-cause line when a known
  // message was found, otherwise the last error-like line, otherwise the last
  // non-blank line; without process prefix, vLLM's level and time stamp
  // ("ERROR 12-17 02:31:09 [core.py:708] ") and colour codes, at most 300 bytes. Empty
  // for a log with no text.
  std::string cause;
  // One sentence on what to change, for a known message; nothing otherwise.
  std::optional<std::string> hint;

  bool operator==(const LogDiagnosis&) const = default;
};

// Reads `log` (any number of lines, "\n" or "\r\n" separated).
LogDiagnosis diagnose_vllm_log(std::string_view log);

// `line` without ANSI escape sequences and other control characters (tab
// kept), and without a leading "(Name pid=N) " process prefix.
std::string plain_log_line(std::string_view line);

}  // namespace lumivex
