// Reading why a vLLM container did not come up, from its log tail or from
// Docker's start error: which line names the root cause, what it means for
// the user, the numbers the log gives (the largest context that fits, the
// model's own limit, free and wanted memory, the sizes that divide the
// attention heads, the GPU's compute capability), and, where the remedy is
// one argument, that argument.
//
// vLLM prints long tracebacks, often once per worker rank, that end in a
// wrapper ("Engine core initialization failed. See root cause above",
// "WorkerProc failed to start"); the matcher looks for the known root causes
// anywhere in the text and never takes a wrapper or a traceback frame for
// one. The messages are those of vLLM (both engines' wordings), of the
// libraries it loads (PyTorch, NCCL, Triton, transformers, huggingface_hub,
// safetensors) and of Docker's daemon, copied from their sources.
//
// Lines may carry the process prefixes of vLLM ("(EngineCore_DP0 pid=123) ",
// "(VllmWorker rank=0 pid=9) "), PyTorch's "[rank0]: ", vLLM's level and
// time lead and ANSI colour codes; all are removed before matching. The scan
// is linear in the length of the text, looks at no more than a bounded part
// of any one line and keeps a bounded amount of memory, so any log a server
// sends can be read.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivex {

// A remedy that is one launch option: a vLLM argument set to a value (or a
// flag), or a Docker option of the container.
struct LogFix {
  std::string option;  // "--max-model-len", "--enforce-eager", "--ipc=host"...
  std::string value;   // "" for a flag
  bool docker = false;  // an option of docker create, not of vLLM
  // What the user must know before applying it (running the model folder's
  // own code), or nothing.
  std::optional<std::string> warning;

  // The change as the user reads it: "--max-model-len 49984".
  std::string text() const;

  bool operator==(const LogFix&) const = default;
};

// What a log says about a failed start.
struct LogDiagnosis {
  // The line that names the failure: the root-cause line when a known
  // message was found, otherwise the last error-like line, otherwise the last
  // non-blank line; without process prefix, level, time and colour codes, at
  // most 300 bytes. Empty for a log with no text.
  std::string cause;
  // What to change: for a known cause its remedy with the log's numbers; for
  // an unknown error line, to read the log. Nothing when no line looks like
  // an error.
  std::optional<std::string> hint;
  // Which known cause it is ("kv-cache", "no-gpu"...), "" when none.
  std::string kind;
  // The one-argument remedy, for the causes that have one.
  std::optional<LogFix> fix;

  bool operator==(const LogDiagnosis&) const = default;
};

// Reads `log` (any number of lines, "\n" or "\r\n" separated).
LogDiagnosis diagnose_vllm_log(std::string_view log);

// `line` without ANSI escape sequences and other control characters (tab
// kept), and without a leading "(Name pid=N) " or "[rankN]: " prefix.
std::string plain_log_line(std::string_view line);

}  // namespace lumivex
