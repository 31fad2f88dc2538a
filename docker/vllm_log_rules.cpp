/*
 * Holds the remedies whose hint is a fixed text, together with the table of rules that ties each
 * cause's kind and message fragments to its remedy; rules() hands the table out. A rule names up
 * to six fragments, any one of which marks its line, plus an optional fragment the line must also
 * hold and one it must not. The table is read in order, and an earlier rule wins over a later one.
 * So the order of the entries decides between causes whose messages overlap. One kind may appear
 * in several entries when a cause has unrelated messages, different also/unless pairs or another
 * remedy.
 */
#include "docker/vllm_log_rules.h"

namespace lumivex::vllm_log {
namespace {

// The remedies that are a fixed text; those that carry the line's numbers are
// in vllm_log_remedies.cpp.

Remedy no_cache_memory(const Seen&) {
  // Its entry comes before the out-of-memory one. So a log holding both this message and a CUDA
  // out-of-memory line gets this hint, as the rule-order test shows.
  return {"No GPU memory is left for the KV cache after loading the weights: raise --gpu-memory-utilization, "
          "spread the model over more GPUs (--tensor-parallel-size), or use a smaller or quantized model.",
          {}};
}

// Shares the kind "memory-taken" with memory_taken. Its entry needs no "less than desired" text,
// and it reads no numbers and gives no fix.
Remedy memory_changed(const Seen&) {
  return {"GPU memory changed while vLLM measured it: another process on the GPU allocated or freed memory. Stop "
          "it (see the GPU view), or give the model a GPU of its own.",
          {}};
}

// Used by three entries. The first matches shared-memory and NCCL fragments, the second "No space
// left on device" when the line also names /dev/shm, and the third the bare "unhandled system
// error" only when the line also names NCCL.
Remedy shared_memory(const Seen&) {
  // The fix is a Docker option (docker = true) with its value inside the option text. It reads
  // "--ipc=host" and is applied to the container, not to vLLM's arguments.
  return {"The GPU workers share memory through /dev/shm, which Docker limits to 64 MiB: start the container with "
          "--ipc=host (or a larger --shm-size).",
          LogFix{"--ipc=host", "", true, {}}};
}

// The remedy is an environment variable, not a launch option, so no LogFix is given.
Remedy forked_workers(const Seen&) {
  return {"The tensor-parallel workers were forked after CUDA was in use: set the environment variable "
          "VLLM_WORKER_MULTIPROC_METHOD=spawn in the container.",
          {}};
}

// Two entries lead here: Docker's report of the container toolkit's requirement error, and the
// driver messages from inside the container. The latter entry precedes no-gpu, so "Error 804" wins
// over a "No CUDA GPUs are available" that follows it.
Remedy driver_too_old(const Seen&) {
  return {"The server's NVIDIA driver is too old for the CUDA version in the image: update the driver on the "
          "server, or use an older vLLM image.",
          {}};
}

Remedy no_kernel_image(const Seen&) {
  return {"The image has no GPU kernels for this GPU's generation: the GPU is too old for this vLLM image, or too "
          "new for it (use a newer image).",
          {}};
}

// The backticks in the "`trust_remote_code=True`" fragment keep an engine config dump, which
// prints trust_remote_code=True plainly, from reading as a request for the flag.
Remedy remote_code(const Seen&) {
  // The only fixed remedy with a warning: the flag runs code from the model folder, so the caution
  // travels with the fix.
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

// Reached only for "No space left on device" lines that do not name /dev/shm. Lines that name it
// belong to the shm entry, which comes earlier.
Remedy disk_full(const Seen&) {
  return {"The disk is full: free space on the server (docker system df shows what images and containers take).",
          {}};
}

// Matches "[Errno 98]" or "Address already in use" raised inside the container. Docker's own port
// errors belong to the port-taken entry, which comes first in the table.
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

// Chosen only when an "undefined symbol" line also names flash_attn; other undefined symbols are
// not taken for this cause.
Remedy flash_attn_mismatch(const Seen&) {
  return {"The image's flash-attn was built for another PyTorch version than the image's: use an image whose "
          "flash-attn matches its torch (the official vLLM images do).",
          {}};
}

// Matches Docker's own start error, not vLLM's. No fix is given because the change is to the
// server's setup, not to a launch option.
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

// Used for Docker's "port is already allocated" and "bind: address already in use", which name a
// port on the host rather than inside the container.
Remedy port_taken(const Seen&) {
  return {"The host port is taken by another program or container: stop it, or choose another port range in "
          "Settings and start the model again.",
          {}};
}

// Each entry holds a kind, up to six fragments, a fragment the line must also hold, one it must
// not, and the remedy. The order puts Docker's start errors first, then configuration and memory
// checks, several-GPU errors, GPU and driver errors, model files, and image and machine errors.
// Out of memory comes last, so a more specific cause in the same log wins over it.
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

}  // namespace

// The span views the static table, so it stays valid for the whole program and every call sees the
// same order.
std::span<const Rule> rules() { return kRules; }

}  // namespace lumivex::vllm_log
