#include "docker/vllm_log.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace lumivex {
namespace {

// Longest part of a line that is matched; the messages start well within it.
constexpr size_t kScannedLineBytes = 4096;
constexpr size_t kCauseBytes = 300;

// ---------------------------------------------------------------------------
// Numbers and amounts read from a message.

// The run of characters in `allowed` that starts at `at` in `line` (at most
// 16 of them), after spaces, "(" and "=".
std::string run_at(std::string_view line, size_t at, std::string_view allowed) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '(' || line[at] == '=')) ++at;
  size_t end = at;
  while (end < line.size() && end - at < 16 && allowed.find(line[end]) != std::string_view::npos) ++end;
  return std::string(line.substr(at, end - at));
}

// The digits that follow `needle` in `line` (after spaces, "(" or "="), or "".
std::string number_after(std::string_view line, std::string_view needle) {
  const size_t at = line.find(needle);
  if (at == std::string_view::npos) return "";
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
  pos = line.find(number, pos) + number.size();
  if (pos < line.size() && line[pos] == ' ') ++pos;
  for (std::string_view unit : {"GiB", "MiB", "KiB", "GB", "MB", "KB", "bytes"}) {
    if (line.substr(pos).starts_with(unit)) return number + " " + std::string(unit);
  }
  return "";
}

// A small count read from digits, or -1 (more than nine digits included).
long small_number(const std::string& digits) {
  if (digits.empty() || digits.size() > 9) return -1;
  return std::stol(digits);
}

// A compute capability as vLLM prints it in checks ("75") read as "7.5".
std::string capability_text(const std::string& digits) {
  const long n = small_number(digits);
  if (n < 10 || n > 999) return digits;
  return std::to_string(n / 10) + "." + std::to_string(n % 10);
}

// The text between `open` and the next `close` after it, at most 100 bytes.
std::string between(std::string_view line, std::string_view open, std::string_view close) {
  const size_t at = line.find(open);
  if (at == std::string_view::npos) return "";
  const size_t start = at + open.size();
  const size_t end = line.find(close, start);
  if (end == std::string_view::npos || end - start > 100) return "";
  return std::string(line.substr(start, end - start));
}

// ---------------------------------------------------------------------------
// Where in the start-up an out-of-memory error happened, from the lines and
// traceback frames around it.

enum class Phase { Unknown, Weights, Profile, Sampler, Graphs };

// The phase a line marks, or Unknown. Weights loaded ends the weights phase.
Phase phase_marked(std::string_view line, bool* weights_done) {
  if (contains(line, "Capturing CUDA graph") || contains(line, "Capturing cudagraphs") ||
      contains(line, "capture_model") || contains(line, "torch/cuda/graphs.py") || contains(line, "capture_end"))
    return Phase::Graphs;
  if (contains(line, "_dummy_sampler_run") || contains(line, "warming up sampler")) return Phase::Sampler;
  if (contains(line, "profile_run") || contains(line, "determine_available_memory") ||
      contains(line, "determine_num_available_blocks"))
    return Phase::Profile;
  if (contains(line, "Loading weights took") || contains(line, "Model loading took") ||
      contains(line, "Loading model weights took")) {
    *weights_done = true;
    return Phase::Unknown;
  }
  if (contains(line, "Starting to load model") || contains(line, "load_weights") || contains(line, "in load_model") ||
      contains(line, "weight_loader"))
    return Phase::Weights;
  return Phase::Unknown;
}

// ---------------------------------------------------------------------------
// The known causes.

struct Remedy {
  std::string hint;
  std::optional<LogFix> fix;
};

// What a rule's hint function sees: its line and, for memory errors, the phase.
struct Seen {
  std::string_view line;
  Phase phase = Phase::Unknown;
};

LogFix argument(std::string option, std::string value = "") { return LogFix{std::move(option), std::move(value), false, {}}; }

Remedy context_too_long(const Seen& s) {
  // "... is greater than the derived max_model_len (max_position_embeddings=32768 or ..."
  const size_t at = s.line.find("derived max_model_len (");
  std::string limit, key;
  if (at != std::string_view::npos) {
    const std::string_view rest = s.line.substr(at + 23);
    const size_t eq = rest.find('=');
    if (eq != std::string_view::npos && eq < 40) {
      key = std::string(rest.substr(0, eq));
      limit = run_at(rest, eq, "0123456789");
    }
  }
  const std::string asked = number_after(s.line, "User-specified max_model_len (");
  if (limit.empty()) {
    return {"The model allows a shorter context than asked: lower --max-model-len in the model's arguments.", {}};
  }
  const std::string where = key.empty() || key == "None" ? "its config.json" : key + " in its config.json";
  return {"The model allows at most " + limit + " tokens of context (" + where + ")" +
              (asked.empty() ? "" : ", " + asked + " were asked") + ": set --max-model-len to " + limit + " or less.",
          argument("--max-model-len", limit)};
}

Remedy kv_cache_too_small(const Seen& s) {
  std::string most = number_after(s.line, "estimated maximum model length is");
  if (most.empty()) most = number_after(s.line, "can be stored in KV cache");
  std::string asked = number_after(s.line, "max seq len (");
  const std::string needed = amount_after(s.line, "), (");
  const std::string available = amount_after(s.line, "available KV cache memory (");
  std::string memory;
  if (!needed.empty() && !available.empty()) memory = " (" + needed + " needed, " + available + " available)";
  if (most.empty()) {
    return {"The GPU memory left for the KV cache is too small for the context asked" + memory +
                ": lower --max-model-len, or raise --gpu-memory-utilization.",
            {}};
  }
  return {"The GPU memory left for the KV cache holds at most " + most + " tokens of context" +
              (asked.empty() ? "" : ", not " + asked) + memory + ": set --max-model-len to " + most +
              " or less, or raise --gpu-memory-utilization.",
          argument("--max-model-len", most)};
}

Remedy no_cache_memory(const Seen&) {
  return {"No GPU memory is left for the KV cache after loading the weights: raise --gpu-memory-utilization, "
          "spread the model over more GPUs (--tensor-parallel-size), or use a smaller or quantized model.",
          {}};
}

Remedy memory_taken(const Seen& s) {
  // "Free memory on device [cuda:0 ](10.2/79.19 GiB) on startup is less than
  // desired GPU memory utilization (0.9, 71.27 GiB)."
  const size_t at = s.line.find("Free memory on device");
  std::string free_gib, total_gib, share, wanted;
  if (at != std::string_view::npos) {
    const std::string_view rest = s.line.substr(at);
    free_gib = decimal_after(rest, "(");
    total_gib = decimal_after(rest, free_gib + "/");
    const size_t util = rest.find("memory utilization (");
    if (util != std::string_view::npos) {
      share = decimal_after(rest.substr(util), "(");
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
      const int percent = static_cast<int>(free_value / total_value * 100) - 2;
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

Remedy memory_changed(const Seen&) {
  return {"GPU memory changed while vLLM measured it: another process on the GPU allocated or freed memory. Stop "
          "it (see the GPU view), or give the model a GPU of its own.",
          {}};
}

// " (2.00 GiB asked, 1.10 GiB free of 23.64 GiB)" from PyTorch's message, or "".
std::string oom_numbers(std::string_view line) {
  const std::string asked = amount_after(line, "Tried to allocate ");
  const std::string total = amount_after(line, "total capacity of ");
  const std::string free_amount = amount_after(line, " of which ");
  if (asked.empty() || total.empty() || free_amount.empty()) return "";
  return " (" + asked + " asked, " + free_amount + " free of " + total + ")";
}

Remedy sampler_oom(const Seen& s) {
  const long requests = small_number(number_after(s.line, "warming up sampler with"));
  if (requests < 2) {
    return {"The GPU ran out of memory while vLLM warmed up the sampler: lower --max-num-seqs or "
            "--gpu-memory-utilization.",
            {}};
  }
  const std::string half = std::to_string(requests / 2);
  return {"The GPU ran out of memory while vLLM warmed up the sampler for " + std::to_string(requests) +
              " requests at once: set --max-num-seqs to " + half + " or less, or lower --gpu-memory-utilization.",
          argument("--max-num-seqs", half)};
}

Remedy out_of_memory(const Seen& s) {
  const std::string numbers = oom_numbers(s.line);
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
    case Phase::Unknown: break;
  }
  return {"The GPU ran out of memory" + numbers +
              ": lower --max-model-len or --gpu-memory-utilization, spread the model over more GPUs "
              "(--tensor-parallel-size), or use a smaller model.",
          {}};
}

Remedy shared_memory(const Seen&) {
  return {"The GPU workers share memory through /dev/shm, which Docker limits to 64 MiB: start the container with "
          "--ipc=host (or a larger --shm-size).",
          LogFix{"--ipc=host", "", true, {}}};
}

Remedy forked_workers(const Seen&) {
  return {"The tensor-parallel workers were forked after CUDA was in use: set the environment variable "
          "VLLM_WORKER_MULTIPROC_METHOD=spawn in the container.",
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
  const std::string asked = tensor_parallel.empty() ? number_after(s.line, "world_size (") : tensor_parallel;
  const long gpus = small_number(number_after(s.line, "gpu count ("));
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
  return {seen + " but the tensor-parallel size is " + asked + ": choose more GPUs for it, or set "
              "--tensor-parallel-size to " + count + ".",
          argument("--tensor-parallel-size", count)};
}

Remedy driver_too_old(const Seen&) {
  return {"The server's NVIDIA driver is too old for the CUDA version in the image: update the driver on the "
          "server, or use an older vLLM image.",
          {}};
}

Remedy no_bfloat16(const Seen& s) {
  const std::string capability = decimal_after(s.line, "has compute capability");
  const std::string gpu = between(s.line, "Your ", " GPU has");
  return {"The " + (gpu.empty() ? std::string("GPU") : gpu) +
              (capability.empty() ? "" : " (compute capability " + capability + ")") +
              " has no bfloat16, which needs compute capability 8.0: use --dtype half.",
          argument("--dtype", "half")};
}

Remedy quantization_unsupported(const Seen& s) {
  std::string least = number_after(s.line, "Minimum capability:");
  if (least.empty()) least = number_after(s.line, "Min capability:");
  if (least.empty()) least = number_after(s.line, "Required capability:");
  const std::string current = number_after(s.line, "Current capability:");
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

Remedy no_kernel_image(const Seen&) {
  return {"The image has no GPU kernels for this GPU's generation: the GPU is too old for this vLLM image, or too "
          "new for it (use a newer image).",
          {}};
}

Remedy unsupported_architecture(const Seen& s) {
  const std::string architecture = between(s.line, "Model architectures [", "]");
  return {"This vLLM image does not support the model's architecture" +
              (architecture.empty() ? "" : " " + architecture) +
              ": use a newer vLLM image, or a model of a supported architecture.",
          {}};
}

Remedy remote_code(const Seen&) {
  return {"The model folder ships its own Python code, which vLLM runs only with --trust-remote-code: add it if you "
          "trust where the model comes from.",
          LogFix{"--trust-remote-code", "", false,
                 "This runs the Python code in the model folder inside the container; apply it only to a model from "
                 "a source you trust."}};
}

Remedy hub_refused(const Seen&) {
  return {"Hugging Face refused the download (a gated or private repository): accept the model's terms on "
          "huggingface.co and use a token with access, or download the model into the model folder first.",
          {}};
}

Remedy offline_missing(const Seen&) {
  return {"The model's files are not in the container and downloads are off (offline mode): download the model "
          "into the model folder first.",
          {}};
}

Remedy not_a_model(const Seen&) {
  return {"The folder is not a complete model: it has no config.json. Download the model again, or choose the "
          "folder that holds config.json.",
          {}};
}

Remedy damaged_weights(const Seen&) {
  return {"A weights file (.safetensors) is damaged or incomplete: download the model again.", {}};
}

Remedy permission_denied(const Seen&) {
  return {"The container may not read or write a file it needs (the model folder or a cache): make the folder "
          "readable by the container's user, and check the mount.",
          {}};
}

Remedy disk_full(const Seen&) {
  return {"The disk is full: free space on the server (docker system df shows what images and containers take).",
          {}};
}

Remedy port_in_container(const Seen&) {
  return {"The API port is already in use where the server listens (a container on the host's network shares its "
          "ports): stop the other server, or start the model without --network host.",
          {}};
}

Remedy no_compiler(const Seen&) {
  return {"Triton compiles GPU kernels at start and found no C compiler in the image: use an image that has one "
          "(the official vLLM images do).",
          {}};
}

Remedy flash_attn_mismatch(const Seen&) {
  return {"The image's flash-attn was built for another PyTorch version than the image's: use an image whose "
          "flash-attn matches its torch (the official vLLM images do).",
          {}};
}

Remedy docker_no_gpus(const Seen&) {
  return {"Docker cannot hand GPUs to containers: the NVIDIA Container Toolkit is missing or not set up on the server. "
          "Install nvidia-container-toolkit, run nvidia-ctk runtime configure --runtime=docker and restart Docker.",
          {}};
}

Remedy docker_runtime(const Seen&) {
  return {"Docker does not know the container runtime asked for: install the NVIDIA Container Toolkit, register "
          "its runtime (nvidia-ctk runtime configure --runtime=docker) and restart Docker.",
          {}};
}

Remedy image_pull(const Seen&) {
  return {"Docker could not pull the image: check its name and tag in Settings, the server's access to the "
          "registry, and docker login for a private registry.",
          {}};
}

Remedy port_taken(const Seen&) {
  return {"The host port is taken by another program or container: stop it, or choose another port range in "
          "Settings and start the model again.",
          {}};
}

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

const Rule kRules[] = {
    // Docker's daemon, before vLLM runs.
    {"docker-gpus", {"could not select device driver"}, {}, {}, docker_no_gpus},
    {"docker-runtime", {"unknown or invalid runtime name"}, {}, {}, docker_runtime},
    {"image-pull",
     {"pull access denied", "manifest unknown", "failed to resolve reference", "toomanyrequests",
      "no matching manifest for", "Failed to pull image"},
     {},
     {},
     image_pull},
    {"driver", {"nvidia-container-cli: requirement error"}, {}, {}, driver_too_old},
    {"port-taken", {"port is already allocated", "bind: address already in use"}, {}, {}, port_taken},
    // vLLM's checks of the configuration and the memory.
    {"context", {"is greater than the derived max_model_len"}, {}, {}, context_too_long},
    {"kv-cache",
     {"estimated maximum model length is", "maximum number of tokens that can be stored in KV cache",
      "KV cache is needed, which is larger than the available KV cache memory"},
     {},
     {},
     kv_cache_too_small},
    {"cache-blocks", {"No available memory for the cache blocks"}, {}, {}, no_cache_memory},
    {"memory-taken", {"Free memory on device"}, "less than desired GPU memory utilization", {}, memory_taken},
    {"memory-taken", {"Error in memory profiling"}, {}, {}, memory_changed},
    {"oom-sampler", {"CUDA out of memory occurred when warming up sampler"}, {}, {}, sampler_oom},
    // Several GPUs.
    {"heads", {"must be divisible by tensor parallel size"}, {}, {}, heads_not_divisible},
    {"gpu-count", {"than max local gpu count", "invalid device ordinal"}, {}, {}, too_few_gpus},
    {"fork", {"Cannot re-initialize CUDA in forked subprocess"}, {}, {}, forked_workers},
    {"shm",
     {"Error while creating shared memory segment", "ncclSystemError", "NCCL error: unhandled system error",
      "insufficient shared memory"},
     {},
     {},
     shared_memory},
    {"shm", {"No space left on device"}, "/dev/shm", {}, shared_memory},
    // NCCL's system errors inside a container are, with Docker's 64 MiB
    // /dev/shm, nearly always shared memory running out.
    {"shm", {"unhandled system error"}, "NCCL", {}, shared_memory},
    // The GPU, its driver and the image's kernels.
    {"driver",
     {"Error 804", "forward compatibility was attempted on non supported HW", "driver version is insufficient",
      "The NVIDIA driver on your system is too old", "unsatisfied condition: cuda>="},
     {},
     {},
     driver_too_old},
    {"no-gpu",
     {"Failed to infer device type", "No CUDA GPUs are available", "Found no NVIDIA driver on your system",
      "Device string must not be empty", "libcuda.so.1: cannot open shared object file"},
     {},
     {},
     no_gpu},
    {"bfloat16", {"Bfloat16 is only supported on GPUs with compute capability"}, {}, {}, no_bfloat16},
    {"quantization",
     {"is not supported for the current GPU", "Quantization scheme is not supported for"},
     {},
     {},
     quantization_unsupported},
    {"kernel-image",
     {"no kernel image is available for execution on the device",
      "is not compatible with the current PyTorch installation"},
     {},
     {},
     no_kernel_image},
    // The model and its files.
    {"hub-access",
     {"Cannot access gated repo", "gated repo", "401 Client Error", "403 Client Error", "GatedRepoError",
      "Invalid credentials in Authorization header"},
     {},
     {},
     hub_refused},
    {"offline",
     {"outgoing traffic has been disabled", "We couldn't connect to 'https://huggingface.co'",
      "LocalEntryNotFoundError"},
     {},
     {},
     offline_missing},
    {"remote-code",
     {"contains custom code which must be executed", "requires you to execute the configuration file",
      "`trust_remote_code=True`"},
     {},
     {},
     remote_code},
    {"safetensors",
     {"HeaderTooLarge", "MetadataIncompleteBuffer", "incomplete metadata", "Error while deserializing header"},
     {},
     {},
     damaged_weights},
    {"not-a-model",
     {"does not appear to have a file named config.json", "Invalid repository ID or local directory specified",
      "Repo id must be in the form", "is not a local folder and is not a valid model identifier",
      "Can't load the configuration of"},
     {},
     {},
     not_a_model},
    {"architecture", {"are not supported for now", "failed to be inspected"}, {}, {}, unsupported_architecture},
    // The image and the machine.
    {"compiler", {"Failed to find C compiler"}, {}, {}, no_compiler},
    {"flash-attn", {"undefined symbol"}, "flash_attn", {}, flash_attn_mismatch},
    {"permission", {"[Errno 13] Permission denied", "PermissionError"}, {}, {}, permission_denied},
    {"disk", {"No space left on device"}, {}, "/dev/shm", disk_full},
    {"port-in-container", {"[Errno 98]", "Address already in use"}, {}, {}, port_in_container},
    // Out of memory last: it is often the consequence of a cause above.
    {"oom", {"CUDA out of memory", "OutOfMemoryError", "CUDA error: out of memory"}, {}, {}, out_of_memory},
};
constexpr size_t kRuleCount = sizeof kRules / sizeof kRules[0];

// The index of the first of the rule's needles that `line` holds (the
// earlier needles name the cause more plainly), or -1.
int match(const Rule& rule, std::string_view line) {
  if (!rule.also.empty() && !contains(line, rule.also)) return -1;
  if (!rule.unless.empty() && contains(line, rule.unless)) return -1;
  for (size_t i = 0; i < rule.needles.size(); ++i) {
    if (!rule.needles[i].empty() && contains(line, rule.needles[i])) return static_cast<int>(i);
  }
  return -1;
}

// Traceback frames and the source lines under them.
bool is_frame(std::string_view line) {
  return line.starts_with("File \"") || contains(line, " File \"") || line.starts_with("raise ") ||
         line.starts_with("return ") || line.find_first_not_of("^~ ") == std::string_view::npos;
}

// Lines that only report that something failed elsewhere: never the root
// cause line unless they repeat it.
bool is_wrapper(std::string_view line) {
  for (std::string_view text :
       {"Engine core initialization failed", "See root cause above", "EngineCore failed to start",
        "WorkerProc failed to start", "WorkerProc hit an exception", "EngineCore hit an exception",
        "Engine process failed to start", "Worker failed with error", "Exception in worker",
        "Traceback (most recent call last)", "The above exception was the direct cause",
        "During handling of the above exception", "Worker proc", "died unexpectedly", "Error executing method",
        "This might cause deadlock"}) {
    if (contains(line, text)) return true;
  }
  return false;
}

bool is_error_like(std::string_view line) {
  return contains(line, "Error") || contains(line, "error:") || contains(line, "Exception") ||
         contains(line, "ERROR") || contains(line, "error response");
}

// The line without vLLM's level and time lead: "ERROR 12-17 02:31:09
// [core.py:708] " and the older "ERROR 03-26 05:25:01 engine.py:389] ".
std::string without_level(const std::string& line) {
  for (std::string_view level : {"DEBUG ", "INFO ", "WARNING ", "ERROR ", "CRITICAL "}) {
    if (!line.starts_with(level)) continue;
    const size_t close = line.find("] ", level.size());
    if (close == std::string::npos || close > 90) continue;
    const std::string_view date(line.data() + level.size(), close - level.size());
    // "MM-DD HH:MM:SS " starts the lead.
    if (date.size() > 15 && date[2] == '-' && date[5] == ' ' && date[8] == ':') return line.substr(close + 2);
  }
  return line;
}

std::string cut(std::string text) { return cut_utf8(std::move(text), kCauseBytes); }

// The cause named by a line: a wrapper that repeats it ("Exception in worker
// X while processing method init_device: <cause>, Traceback (most recent
// call last):") gives only the part that names it.
std::string cause_of(std::string line) {
  if (const size_t method = line.find("while processing method "); method != std::string::npos) {
    if (const size_t colon = line.find(": ", method); colon != std::string::npos) line.erase(0, colon + 2);
  }
  if (const size_t trace = line.find("Traceback (most recent call last)"); trace != std::string::npos && trace > 0) {
    line.erase(trace);
    while (!line.empty() && (line.back() == ' ' || line.back() == ',')) line.pop_back();
  }
  return cut(std::move(line));
}

}  // namespace

std::string LogFix::text() const { return value.empty() ? option : option + " " + value; }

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
  // "(EngineCore_DP0 pid=123) ", "(VllmWorker rank=0 pid=9) ", several in a
  // row when processes' output interleaves, PyTorch's "[rank0]: ", and
  // the time stamp of "docker logs -t" ("2024-02-08T08:40:56.161618385Z ").
  size_t start = out.find_first_not_of(" \t");
  if (start != std::string::npos && out.size() - start > 21 && out[start + 4] == '-' && out[start + 10] == 'T' &&
      out[start + 13] == ':') {
    const size_t space = out.find(' ', start);
    if (space != std::string::npos && space - start <= 36 && out[space - 1] == 'Z')
      start = out.find_first_not_of(" \t", space);
  }
  for (int prefixes = 0; start != std::string::npos && prefixes < 4; ++prefixes) {
    if (out[start] == '(') {
      const size_t close = out.find(')', start);
      const size_t pid = out.find(" pid=", start);
      if (close == std::string::npos || close - start >= 80 || pid == std::string::npos || pid >= close) break;
      bool digits = close > pid + 5;
      for (size_t k = pid + 5; k < close; ++k) digits = digits && out[k] >= '0' && out[k] <= '9';
      if (!digits) break;
      start = out.find_first_not_of(" \t", close + 1);
    } else if (out.compare(start, 5, "[rank") == 0) {
      const size_t close = out.find("]:", start);
      if (close == std::string::npos || close - start > 12) break;
      start = out.find_first_not_of(" \t", close + 2);
    } else {
      break;
    }
  }
  if (start == std::string::npos) return "";
  return out.substr(start);
}

LogDiagnosis diagnose_vllm_log(std::string_view log) {
  // The last line matching each rule with its best needle, the phase of the
  // start-up at that line, the last error-like line and the last line that
  // are neither wrapper nor frame, and the last non-blank line.
  std::array<std::string, kRuleCount> by_rule;
  std::array<int, kRuleCount> found;
  std::array<Phase, kRuleCount> phase_at;
  std::array<bool, kRuleCount> from_wrapper;
  found.fill(-1);
  from_wrapper.fill(false);
  phase_at.fill(Phase::Unknown);
  std::string last_error, last_line, last_any;
  Phase phase = Phase::Unknown;

  for_each_line(log, [&](std::string_view raw) {
    if (raw.size() > kScannedLineBytes) raw = raw.substr(0, kScannedLineBytes);
    const std::string line = without_level(plain_log_line(raw));
    if (is_blank(line)) return;
    last_any = line;
    bool weights_done = false;
    const Phase marked = phase_marked(line, &weights_done);
    if (weights_done) phase = Phase::Unknown;
    if (marked > phase) phase = marked;
    if (is_frame(line)) return;
    const bool wrapper = is_wrapper(line);
    if (!wrapper) {
      last_line = line;
      if (is_error_like(line)) last_error = line;
    }
    for (size_t r = 0; r < kRuleCount; ++r) {
      const int needle = match(kRules[r], line);
      if (needle < 0) continue;
      // A wrapper that repeats the cause ("Exception in worker ... while
      // processing method init_device: <cause>") is taken only when no plain
      // line names it as well.
      const bool better = found[r] < 0 || needle < found[r] ||
                          (needle == found[r] && (!wrapper || from_wrapper[r]));
      if (!better) continue;
      by_rule[r] = line;
      found[r] = needle;
      phase_at[r] = phase;
      from_wrapper[r] = wrapper;
    }
  });

  for (size_t r = 0; r < kRuleCount; ++r) {
    if (found[r] < 0) continue;
    Remedy remedy = kRules[r].remedy(Seen{by_rule[r], phase_at[r]});
    return {cause_of(by_rule[r]), std::move(remedy.hint), std::string(kRules[r].kind), std::move(remedy.fix)};
  }
  if (!last_error.empty()) {
    return {cut(last_error),
            "Lumivex does not know this failure: read the container's log (Logs) around this line.",
            "",
            std::nullopt};
  }
  return {cut(last_line.empty() ? last_any : last_line), std::nullopt, "", std::nullopt};
}

}  // namespace lumivex
