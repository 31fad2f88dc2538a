/*
 * Builds the hint and the one-argument fix for the causes whose message carries numbers. Each
 * remedy takes the root-cause line from its Seen and pulls counts, decimals or amounts out of it
 * with small readers. A reader searches for a fixed wording and takes a bounded run of characters
 * after it. When a number is missing, the remedy falls back to a general hint without a fix. The
 * rule table in vllm_log_rules.cpp points at these functions, and out_of_memory also reads the
 * phase held in Seen. Readers look only at the first occurrence of their wording and return ""
 * when it is absent.
 */
#include "docker/vllm_log_rules.h"

#include <algorithm>

#include "base/text.h"

namespace lumivex::vllm_log {
namespace {

// ---------------------------------------------------------------------------
// Numbers and amounts read from a message.

// The run of characters in `allowed` that starts at `at` in `line` (at most
// 16 of them), after spaces, "(" and "=".
std::string run_at(std::string_view line, size_t at, std::string_view allowed) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '(' || line[at] == '=')) ++at;
  // The 16-character cap keeps every value short whatever the line holds; a longer run is returned
  // cut at 16.
  size_t end = at;
  while (end < line.size() && end - at < 16 && allowed.find(line[end]) != std::string_view::npos) ++end;
  return std::string(line.substr(at, end - at));
}

// The digits that follow `needle` in `line` (after spaces, "(" or "="), or "".
std::string number_after(std::string_view line, std::string_view needle) {
  const size_t at = line.find(needle);
  if (at == std::string_view::npos) return "";
  // Example: the needle "tensor parallel size (" in "... tensor parallel size (8)." gives "8"; a
  // needle followed by a letter gives "".
  return run_at(line, at + needle.size(), "0123456789");
}

// The decimal number that follows `needle` ("10.2"), or "".
std::string decimal_after(std::string_view line, std::string_view needle) {
  const size_t at = line.find(needle);
  if (at == std::string_view::npos) return "";
  std::string number = run_at(line, at + needle.size(), "0123456789.");
  while (!number.empty() && number.back() == '.') number.pop_back();
  return number;
}

// An amount with its unit that follows `needle` ("2.00 GiB"), or "".
std::string amount_after(std::string_view line, std::string_view needle) {
  const size_t at = line.find(needle);
  if (at == std::string_view::npos) return "";
  size_t pos = at + needle.size();
  std::string number = run_at(line, pos, "0123456789.");
  if (number.empty()) return "";
  // The number's own text, searched from pos, is found where the run began, because the skipped
  // spaces, "(" and "=" cannot match a digit or dot; adding its size puts pos just past it.
  pos = line.find(number, pos) + number.size();
  if (pos < line.size() && line[pos] == ' ') ++pos;
  // One space between number and unit is allowed, so "Tried to allocate 2.00 GiB." gives "2.00
  // GiB". A number with no listed unit right after it gives "", so a bare count is never shown as
  // an amount.
  for (std::string_view unit : {"GiB", "MiB", "KiB", "GB", "MB", "KB", "bytes"}) {
    if (line.substr(pos).starts_with(unit)) return number + " " + std::string(unit);
  }
  return "";
}

// A small count read from digits, or -1 (more than nine digits included).
long small_number(const std::string& digits) {
  // Nine digits at most keep the value below 10^9, within even a 32-bit long, so std::stol cannot
  // overflow. Empty or longer input gives -1, which every caller reads as unknown.
  if (digits.empty() || digits.size() > 9) return -1;
  return std::stol(digits);
}

// A compute capability as vLLM prints it in checks ("75") read as "7.5".
std::string capability_text(const std::string& digits) {
  const long n = small_number(digits);
  // Only 10 to 999 are split, with the last digit as the minor part: "75" gives "7.5" and "120"
  // gives "12.0". Anything else, including text small_number rejects, is shown as it came.
  if (n < 10 || n > 999) return digits;
  return std::to_string(n / 10) + "." + std::to_string(n % 10);
}

// The text between `open` and the next `close` after it, at most 100 bytes.
std::string between(std::string_view line, std::string_view open, std::string_view close) {
  const size_t at = line.find(open);
  if (at == std::string_view::npos) return "";
  const size_t start = at + open.size();
  const size_t end = line.find(close, start);
  // A close that is missing, or more than 100 bytes away, gives "", so an unexpected wording never
  // pulls a long piece of the line into the hint.
  if (end == std::string_view::npos || end - start > 100) return "";
  return std::string(line.substr(start, end - start));
}

// A remedy that sets one vLLM argument (a flag when `value` is empty).
LogFix argument(std::string option, std::string value = "") { return LogFix{std::move(option), std::move(value), false, {}}; }

// " (2.00 GiB asked, 1.10 GiB free of 23.64 GiB)" from PyTorch's message, or "".
std::string oom_numbers(std::string_view line) {
  // All three amounts are needed; with any one missing the hint gets no numbers. "Tried to
  // allocate 2.00 GiB. GPU 0 has a total capacity of 23.64 GiB of which 1.10 GiB is free." gives "
  // (2.00 GiB asked, 1.10 GiB free of 23.64 GiB)".
  const std::string asked = amount_after(line, "Tried to allocate ");
  const std::string total = amount_after(line, "total capacity of ");
  const std::string free_amount = amount_after(line, " of which ");
  if (asked.empty() || total.empty() || free_amount.empty()) return "";
  return " (" + asked + " asked, " + free_amount + " free of " + total + ")";
}

}  // namespace

Remedy context_too_long(const Seen& s) {
  // "... is greater than the derived max_model_len (max_position_embeddings=32768 or ..."
  const size_t at = s.line.find("derived max_model_len (");
  std::string limit, key;
  if (at != std::string_view::npos) {
    // 23 is the length of "derived max_model_len (", so rest begins at the key. The key must end
    // at an "=" within 40 bytes, or no limit is read.
    const std::string_view rest = s.line.substr(at + 23);
    const size_t eq = rest.find('=');
    if (eq != std::string_view::npos && eq < 40) {
      key = std::string(rest.substr(0, eq));
      // run_at skips the "=" itself: "max_position_embeddings=32768 or ..." gives key
      // "max_position_embeddings" and limit "32768".
      limit = run_at(rest, eq, "0123456789");
    }
  }
  const std::string asked = number_after(s.line, "User-specified max_model_len (");
  // Without a limit there is no value to suggest, so the hint is general and no fix is given.
  if (limit.empty()) {
    return {"The model allows a shorter context than asked: lower --max-model-len in the model's arguments.", {}};
  }
  // A key printed as None names no field, so the hint points at config.json alone.
  const std::string where = key.empty() || key == "None" ? "its config.json" : key + " in its config.json";
  return {"The model allows at most " + limit + " tokens of context (" + where + ")" +
              (asked.empty() ? "" : ", " + asked + " were asked") + ": set --max-model-len to " + limit + " or less.",
          argument("--max-model-len", limit)};
}

Remedy kv_cache_too_small(const Seen& s) {
  std::string most = number_after(s.line, "estimated maximum model length is");
  // Two wordings give the largest length that fits; the second is tried only when the first is
  // absent.
  if (most.empty()) most = number_after(s.line, "can be stored in KV cache");
  std::string asked = number_after(s.line, "max seq len (");
  // In "max seq len (32768), (4.00 GiB KV cache is needed" the amount needed follows "), (",
  // giving "4.00 GiB". The memory part is added only when both amounts were read.
  const std::string needed = amount_after(s.line, "), (");
  const std::string available = amount_after(s.line, "available KV cache memory (");
  std::string memory;
  if (!needed.empty() && !available.empty()) memory = " (" + needed + " needed, " + available + " available)";
  if (most.empty()) {
    return {"The GPU memory left for the KV cache is too small for the context asked" + memory +
                ": lower --max-model-len, or raise --gpu-memory-utilization.",
            {}};
  }
  // Example: most 9824, asked 32768, 4.00 GiB needed and 1.20 GiB available give "holds at most
  // 9824 tokens of context, not 32768 (4.00 GiB needed, 1.20 GiB available)" and the fix
  // --max-model-len 9824.
  return {"The GPU memory left for the KV cache holds at most " + most + " tokens of context" +
              (asked.empty() ? "" : ", not " + asked) + memory + ": set --max-model-len to " + most +
              " or less, or raise --gpu-memory-utilization.",
          argument("--max-model-len", most)};
}

Remedy memory_taken(const Seen& s) {
  // "Free memory on device [cuda:0 ](10.2/79.19 GiB) on startup is less than
  // desired GPU memory utilization (0.9, 71.27 GiB)."
  const size_t at = s.line.find("Free memory on device");
  std::string free_gib, total_gib, share, wanted;
  if (at != std::string_view::npos) {
    const std::string_view rest = s.line.substr(at);
    // The first "(" after "Free memory on device" opens "free/total". The total is then read after
    // the free value and its "/": "(19.77/22.05 GiB)" gives 19.77 and 22.05.
    free_gib = decimal_after(rest, "(");
    total_gib = decimal_after(rest, free_gib + "/");
    const size_t util = rest.find("memory utilization (");
    if (util != std::string_view::npos) {
      share = decimal_after(rest.substr(util), "(");
      // The wanted amount follows the share and its comma: "(0.9, 19.84 GiB)" gives share 0.9 and
      // wanted 19.84.
      wanted = decimal_after(rest.substr(util), share + ",");
    }
  }
  std::string hint = "Another process or container holds memory on the GPU";
  std::optional<LogFix> fix;
  if (!free_gib.empty() && !total_gib.empty()) {
    hint += ": " + free_gib + " of " + total_gib + " GiB are free" +
            (wanted.empty() ? "" : ", " + wanted + " GiB were wanted (--gpu-memory-utilization " + share + ")");
    const double free_value = std::stod(free_gib), total_value = std::stod(total_gib);
    if (total_value > 0) {
      // The free share in whole percent, less two points so the suggested share stays below what
      // is free. Example: 19.77 of 22.05 GiB is 89.66%, truncated to 89, minus 2 gives 87.
      const int percent = static_cast<int>(free_value / total_value * 100) - 2;
      // Only two-digit results become a fix, written from their tens and units digits: 87 gives
      // "0.87". A result below 10, or of 100 and up, falls through to the general advice with no
      // fix.
      if (percent >= 10 && percent < 100) {
        const std::string value = "0." + std::to_string(percent / 10) + std::to_string(percent % 10);
        fix = argument("--gpu-memory-utilization", value);
        hint += ". Stop it (see the GPU view), or set --gpu-memory-utilization to " + value + " to use what is free.";
        return {hint, fix};
      }
    }
  }
  return {hint + ". Stop it (see the GPU view), or give the model a GPU of its own.", fix};
}

Remedy sampler_oom(const Seen& s) {
  // A missing or unreadable count gives -1, and a single request cannot be halved, so both cases
  // take the general hint.
  const long requests = small_number(number_after(s.line, "warming up sampler with"));
  if (requests < 2) {
    return {"The GPU ran out of memory while vLLM warmed up the sampler: lower --max-num-seqs or "
            "--gpu-memory-utilization.",
            {}};
  }
  // Half the count, rounded down: 256 requests give --max-num-seqs 128, and 3 give 1.
  const std::string half = std::to_string(requests / 2);
  return {"The GPU ran out of memory while vLLM warmed up the sampler for " + std::to_string(requests) +
              " requests at once: set --max-num-seqs to " + half + " or less, or lower --gpu-memory-utilization.",
          argument("--max-num-seqs", half)};
}

Remedy out_of_memory(const Seen& s) {
  const std::string numbers = oom_numbers(s.line);
  // Only the CUDA-graph phase has a one-argument remedy. The other phases change the advice but
  // give no fix.
  switch (s.phase) {
    case Phase::Graphs:
      return {"The GPU ran out of memory while capturing CUDA graphs" + numbers +
                  ": start with --enforce-eager (no CUDA graphs), or lower --max-num-seqs.",
              argument("--enforce-eager")};
    case Phase::Sampler:
      return {"The GPU ran out of memory while vLLM warmed up the sampler" + numbers +
                  ": lower --max-num-seqs or --gpu-memory-utilization.",
              {}};
    case Phase::Weights:
      return {"The model's weights do not fit in the GPU's memory" + numbers +
                  ": spread the model over more GPUs (--tensor-parallel-size), use a quantized version of it, or a "
                  "GPU with more memory.",
              {}};
    case Phase::Profile:
      return {"The GPU ran out of memory while vLLM measured a forward pass after loading the weights" + numbers +
                  ": lower --max-model-len or --max-num-batched-tokens, or spread the model over more GPUs "
                  "(--tensor-parallel-size).",
              {}};
    // An unknown phase leaves the switch and takes the general hint below.
    case Phase::Unknown: break;
  }
  return {"The GPU ran out of memory" + numbers +
              ": lower --max-model-len or --gpu-memory-utilization, spread the model over more GPUs "
              "(--tensor-parallel-size), or use a smaller model.",
          {}};
}

Remedy heads_not_divisible(const Seen& s) {
  const long heads = small_number(number_after(s.line, "attention heads ("));
  const long size = small_number(number_after(s.line, "tensor parallel size ("));
  if (heads < 1 || size < 1) {
    return {"The model's attention heads cannot be split evenly over the GPUs: use a tensor-parallel size that "
            "divides them.",
            {}};
  }
  std::string sizes;
  long largest_below = 1;
  // Candidates run from 1 up to the larger of the asked size and 8, never past 64. Every divisor
  // of the head count among them is listed, and the largest one below the asked size becomes the
  // fix. Example: 28 heads over 8 GPUs list "1, 2, 4, 7" and give --tensor-parallel-size 7.
  for (long d = 1; d <= std::max(size, 8L) && d <= 64; ++d) {
    if (heads % d != 0) continue;
    sizes += (sizes.empty() ? "" : ", ") + std::to_string(d);
    if (d < size) largest_below = d;
  }
  return {"The model's " + std::to_string(heads) + " attention heads cannot be split over " + std::to_string(size) +
              " GPUs: use a tensor-parallel size that divides " + std::to_string(heads) + " (" + sizes + ").",
          argument("--tensor-parallel-size", std::to_string(largest_below))};
}

Remedy no_gpu(const Seen&) {
  return {"The container sees no GPU: it was started without GPUs (--gpus) or Docker has no NVIDIA runtime. Choose "
          "GPUs in the model's launch settings, and see whether Docker can hand GPUs to containers (Check Docker).",
          {}};
}

Remedy too_few_gpus(const Seen& s) {
  // The tensor-parallel message names the size to change; the world-size
  // one counts pipeline stages too, so no single argument fixes it.
  const std::string tensor_parallel = number_after(s.line, "tensor_parallel_size (");
  // Without a tensor-parallel number the world size is shown instead, but no fix is offered for
  // it.
  const std::string asked = tensor_parallel.empty() ? number_after(s.line, "world_size (") : tensor_parallel;
  const long gpus = small_number(number_after(s.line, "gpu count ("));
  // A count of zero means the container sees no GPU at all, which is the no-GPU cause. A line
  // without a count reads as -1 and gets the general text.
  if (gpus == 0) return no_gpu(s);
  if (gpus < 1) {
    return {"The tensor-parallel size is larger than the number of GPUs the container sees: choose more GPUs for "
            "it, or lower --tensor-parallel-size.",
            {}};
  }
  const std::string count = std::to_string(gpus);
  const std::string seen = "The container sees " + count + (gpus == 1 ? " GPU" : " GPUs");
  if (tensor_parallel.empty()) {
    return {seen + (asked.empty() ? "" : " but " + asked + " workers were asked") +
                ": choose more GPUs for it, or lower --tensor-parallel-size or --pipeline-parallel-size.",
            {}};
  }
  // Example: tensor_parallel_size (8) with gpu count (1) gives "The container sees 1 GPU but the
  // tensor-parallel size is 8" and --tensor-parallel-size 1.
  return {seen + " but the tensor-parallel size is " + asked + ": choose more GPUs for it, or set "
              "--tensor-parallel-size to " + count + ".",
          argument("--tensor-parallel-size", count)};
}

Remedy no_bfloat16(const Seen& s) {
  // "... Your Tesla V100-SXM2-32GB GPU has compute capability 7.0." gives "7.0" with the period
  // dropped. The GPU name is the text between "Your " and " GPU has".
  const std::string capability = decimal_after(s.line, "has compute capability");
  const std::string gpu = between(s.line, "Your ", " GPU has");
  // The fix is given even when no number was read, since --dtype half answers the message on its
  // own.
  return {"The " + (gpu.empty() ? std::string("GPU") : gpu) +
              (capability.empty() ? "" : " (compute capability " + capability + ")") +
              " has no bfloat16, which needs compute capability 8.0: use --dtype half.",
          argument("--dtype", "half")};
}

Remedy quantization_unsupported(const Seen& s) {
  // Three wordings of the least capability are tried in turn. The numbers appear only when both it
  // and the current one were read: "75" and "70" are shown as 7.5 and 7.0.
  std::string least = number_after(s.line, "Minimum capability:");
  if (least.empty()) least = number_after(s.line, "Min capability:");
  if (least.empty()) least = number_after(s.line, "Required capability:");
  const std::string current = number_after(s.line, "Current capability:");
  // The method name ends at the next space: "The quantization method awq is ..." gives "awq".
  const std::string method = between(s.line, "The quantization method ", " ");
  std::string numbers;
  if (!least.empty() && !current.empty()) {
    numbers = " (it needs compute capability " + capability_text(least) + ", the GPU has " +
              capability_text(current) + ")";
  }
  return {"The GPU cannot run this model's quantization" + (method.empty() ? "" : " (" + method + ")") + numbers +
              ": use a version of the model quantized another way, or not quantized, or a newer GPU.",
          {}};
}

Remedy unsupported_architecture(const Seen& s) {
  // The names inside the brackets are shown without the brackets; more than 100 bytes of them
  // leave the hint without names.
  const std::string architecture = between(s.line, "Model architectures [", "]");
  return {"This vLLM image does not support the model's architecture" +
              (architecture.empty() ? "" : " " + architecture) +
              ": use a newer vLLM image, or a model of a supported architecture.",
          {}};
}

}  // namespace lumivex::vllm_log
