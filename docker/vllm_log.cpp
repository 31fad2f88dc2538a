#include "docker/vllm_log.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace lumivex {
namespace {

// Longest part of a line that is matched; vLLM's messages start well within it.
constexpr size_t kScannedLineBytes = 4096;
constexpr size_t kCauseBytes = 300;

// The digits that follow `needle` in `line` (after spaces, "(" or "="), or "".
std::string number_after(std::string_view line, std::string_view needle) {
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return "";
  at += needle.size();
  while (at < line.size() && (line[at] == ' ' || line[at] == '(' || line[at] == '=')) ++at;
  size_t end = at;
  while (end < line.size() && end - at < 12 && line[end] >= '0' && line[end] <= '9') ++end;
  return std::string(line.substr(at, end - at));
}

std::string context_too_long(std::string_view line) {
  const std::string most = number_after(line, "max_position_embeddings");
  if (most.empty()) {
    return "The model supports a shorter context than asked: lower --max-model-len in the vLLM options.";
  }
  return "The model supports at most " + most + " tokens of context: set --max-model-len to " + most +
         " or less in the vLLM options.";
}

std::string kv_cache_too_small(std::string_view line) {
  std::string most = number_after(line, "estimated maximum model length is");
  if (most.empty()) most = number_after(line, "can be stored in KV cache");
  if (most.empty()) {
    return "The GPU memory left for the KV cache is too small for the context asked: lower --max-model-len, "
           "or raise --gpu-memory-utilization.";
  }
  return "The GPU memory left for the KV cache holds only " + most + " tokens of context: set --max-model-len to " +
         most + " or less, or raise --gpu-memory-utilization.";
}

std::string no_cache_memory(std::string_view) {
  return "No GPU memory is left for the KV cache after loading the weights: raise --gpu-memory-utilization, "
         "spread the model over more GPUs (--tensor-parallel-size), or use a smaller model.";
}

std::string memory_taken(std::string_view) {
  return "Another process already holds memory on the GPU: stop it (see the GPU view) or lower "
         "--gpu-memory-utilization.";
}

std::string out_of_memory(std::string_view) {
  return "The GPU ran out of memory: lower --max-model-len or --gpu-memory-utilization, spread the model over "
         "more GPUs (--tensor-parallel-size), or use a smaller model.";
}

std::string shared_memory(std::string_view) {
  return "More than one GPU needs shared memory between the workers: start the container with --ipc=host "
         "(or a larger --shm-size).";
}

std::string port_taken(std::string_view) {
  return "The host port is taken by another program or container: stop it, or choose another port range in "
         "Settings and start the model again.";
}

// A known root cause: a line holding any of `needles` (and `also`, when
// given) gives the hint `hint(line)`. Earlier rules win over later ones.
struct Rule {
  std::array<std::string_view, 3> needles;
  std::string_view also;
  std::string (*hint)(std::string_view line);
};

const Rule kRules[] = {
    {{"is greater than the derived max_model_len"}, {}, context_too_long},
    {{"estimated maximum model length is", "maximum number of tokens that can be stored in KV cache"},
     {},
     kv_cache_too_small},
    {{"No available memory for the cache blocks"}, {}, no_cache_memory},
    {{"Free memory on device"}, "less than desired GPU memory utilization", memory_taken},
    {{"Error while creating shared memory segment", "ncclSystemError", "NCCL error"}, {}, shared_memory},
    {{"CUDA out of memory", "OutOfMemoryError"}, {}, out_of_memory},
    {{"port is already allocated"}, {}, port_taken},
};
constexpr size_t kRuleCount = sizeof kRules / sizeof kRules[0];

// The index of the first of the rule's needles that `line` holds (the
// earlier needles name the cause more plainly), or -1.
int match(const Rule& rule, std::string_view line) {
  if (!rule.also.empty() && !contains(line, rule.also)) return -1;
  for (size_t i = 0; i < rule.needles.size(); ++i) {
    if (!rule.needles[i].empty() && contains(line, rule.needles[i])) return static_cast<int>(i);
  }
  return -1;
}

// Lines that only report that something failed elsewhere.
bool is_wrapper(std::string_view line) {
  return contains(line, "Engine core initialization failed") || contains(line, "See root cause above") ||
         contains(line, "EngineCore failed to start") || contains(line, "Traceback (most recent call last)") ||
         line.starts_with("File \"") || contains(line, " File \"") ||
         contains(line, "Worker proc") || contains(line, "died unexpectedly");
}

bool is_error_like(std::string_view line) {
  return contains(line, "Error") || contains(line, "error:") || contains(line, "Exception") ||
         contains(line, "ERROR");
}


// The line without vLLM's "LEVEL MM-DD HH:MM:SS [file.py:N] " lead.
std::string without_level(const std::string& line) {
  for (std::string_view level : {"DEBUG ", "INFO ", "WARNING ", "ERROR ", "CRITICAL "}) {
    if (!line.starts_with(level)) continue;
    const size_t close = line.find("] ", level.size());
    if (close != std::string::npos && close < 80 && line.find('[', level.size()) < close) return line.substr(close + 2);
  }
  return line;
}

std::string cut(std::string text) { return cut_utf8(std::move(text), kCauseBytes); }

}  // namespace

std::string plain_log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1B) {
      ++i;
      if (i < line.size() && line[i] == '[') {
        // CSI: parameters and intermediates, then one final byte.
        ++i;
        while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x20 &&
               static_cast<unsigned char>(line[i]) <= 0x3F)
          ++i;
        if (i < line.size()) ++i;
      } else if (i < line.size() && line[i] == ']') {
        // OSC: up to BEL or ESC backslash.
        ++i;
        while (i < line.size() && line[i] != '\a' && line[i] != 0x1B) ++i;
        if (i < line.size() && line[i] == 0x1B) ++i;
        if (i < line.size()) ++i;
      } else if (i < line.size()) {
        ++i;
      }
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      ++i;
      continue;
    }
    out.push_back(line[i]);
    ++i;
  }
  // "(EngineCore_DP0 pid=123) " and the like.
  size_t start = out.find_first_not_of(" \t");
  if (start != std::string::npos && out[start] == '(') {
    const size_t close = out.find(')', start);
    const size_t pid = out.find(" pid=", start);
    if (close != std::string::npos && close - start < 80 && pid != std::string::npos && pid < close) {
      bool digits = close > pid + 5;
      for (size_t k = pid + 5; k < close; ++k) digits = digits && out[k] >= '0' && out[k] <= '9';
      if (digits) start = out.find_first_not_of(" \t", close + 1);
    }
  }
  if (start == std::string::npos) return "";
  return out.substr(start);
}

LogDiagnosis diagnose_vllm_log(std::string_view log) {
  // The last line matching each rule, the last error-like line that is not a
  // wrapper, and the last non-blank line.
  std::array<std::string, kRuleCount> by_rule;
  std::array<int, kRuleCount> found;
  found.fill(-1);
  std::string last_error, last_line;

  for_each_line(log, [&](std::string_view raw) {
    if (raw.size() > kScannedLineBytes) raw = raw.substr(0, kScannedLineBytes);
    const std::string line = without_level(plain_log_line(raw));
    if (is_blank(line)) return;
    last_line = line;
    if (is_error_like(line) && !is_wrapper(line)) last_error = line;
    for (size_t r = 0; r < kRuleCount; ++r) {
      const int needle = match(kRules[r], line);
      if (needle >= 0 && (found[r] < 0 || needle <= found[r])) {
        by_rule[r] = line;
        found[r] = needle;
      }
    }
  });

  for (size_t r = 0; r < kRuleCount; ++r) {
    if (found[r] >= 0) return {cut(by_rule[r]), kRules[r].hint(by_rule[r])};
  }
  return {cut(last_error.empty() ? last_line : last_error), std::nullopt};
}

}  // namespace lumivex
