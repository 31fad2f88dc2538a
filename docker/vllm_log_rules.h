// The known causes of a failed vLLM start as a table of rules, read by
// diagnose_vllm_log (vllm_log.cpp): the messages that name each cause, as
// vLLM, the libraries it loads and Docker's daemon print them, and each
// cause's remedy with the numbers its line gives.
//
// Pure; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "docker/vllm_log.h"

namespace lumivex::vllm_log {

// Where in the start-up a line was: an out-of-memory error while the weights
// load, while the memory is profiled, while the sampler warms up or while
// CUDA graphs are captured each needs another remedy.
enum class Phase { Unknown, Weights, Profile, Sampler, Graphs };

struct Remedy {
  std::string hint;
  std::optional<LogFix> fix;
};

// What a rule's hint function sees: its line and, for memory errors, the phase.
struct Seen {
  std::string_view line;
  Phase phase = Phase::Unknown;
};


// A known root cause: a line holding any of `needles` (and `also` when
// given, and not `unless`) is its root-cause line. Earlier rules win over
// later ones, so a specific cause is never hidden by a general one.
struct Rule {
  std::string_view kind;
  std::array<std::string_view, 6> needles;
  std::string_view also;
  std::string_view unless;
  Remedy (*remedy)(const Seen& seen);
};


// The remedies whose text carries the numbers of the failing line: the
// largest context that fits, free and wanted memory, the sizes that divide the
// attention heads, the GPU's compute capability (vllm_log_remedies.cpp).
Remedy context_too_long(const Seen& s);
Remedy kv_cache_too_small(const Seen& s);
Remedy memory_taken(const Seen& s);
Remedy sampler_oom(const Seen& s);
Remedy out_of_memory(const Seen& s);
Remedy heads_not_divisible(const Seen& s);
Remedy no_gpu(const Seen& s);
Remedy too_few_gpus(const Seen& s);
Remedy no_bfloat16(const Seen& s);
Remedy quantization_unsupported(const Seen& s);
Remedy unsupported_architecture(const Seen& s);

// The rules, most specific first.
std::span<const Rule> rules();

}  // namespace lumivex::vllm_log
