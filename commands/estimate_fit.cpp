/*
 * Turns a model folder probe and a GPU metrics run into a fit estimate. add_fit_reads queues both
 * scripts, fit_from_reads parses their outputs and the launch arguments into a FitInput, and
 * estimate_fit ties these together for one server, running both reads concurrently in one batch.
 * The outputs are matched by position, so the probe must be added before the GPU read. GPU memory
 * arrives in MiB and is turned into bytes here.
 */
#include "commands/estimate_fit.h"

#include "base/text.h"
#include "docker/launch_plan.h"
#include "docker/model_probe.h"
#include "exec/run_error.h"
#include "exec/runner.h"
#include "exec/shell_words.h"
#include "gpu/gpu_metrics.h"

namespace lumivex {

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// The GPUs of `metrics` that the GPU setting names, in the order named: a
// list of indices or UUIDs (with or without "device=" and quotes), the first
// N for "count=N", none for an empty setting (the container gets no GPU),
// every GPU otherwise.
std::vector<GpuDevice> chosen_gpus(const std::string& setting, const GpuMetrics& metrics,
                                   std::vector<std::string>& notes) {
  // For example, "\"device=0,2\"" loses its quotes and its prefix and gives GPUs 0 and 2;
  // "count=2" on a server with four GPUs keeps the first two.
  std::string list = trim_whitespace(setting);
  if (list.size() >= 2 && list.front() == '"' && list.back() == '"') list = list.substr(1, list.size() - 2);
  if (list.rfind("device=", 0) == 0) list = list.substr(7);
  if (list.empty()) {
    notes.push_back("No GPU is chosen for this folder: its container would get none.");
    return {};
  }
  if (list == "all") return metrics.gpus;
  if (list.rfind("count=", 0) == 0) {
    std::optional<uint64_t> n = launch_size_number(list.substr(6));
    std::vector<GpuDevice> first = metrics.gpus;
    // A count that does not read, or that is at least the number of GPUs, keeps every GPU.
    if (n && *n < first.size()) first.resize(*n);
    return first;
  }
  std::vector<GpuDevice> chosen;
  for (const std::string& raw : split_on(list, ',')) {
    const std::string item = trim_whitespace(raw);
    bool found = false;
    for (const GpuDevice& gpu : metrics.gpus) {
      // An item matches a GPU's index written as decimal text, or its UUID; a GPU named twice is
      // kept once, at the place it was first named.
      if (item == std::to_string(gpu.index) || (gpu.uuid && item == *gpu.uuid)) {
        bool seen = false;
        for (const GpuDevice& c : chosen) seen = seen || c.index == gpu.index;
        if (!seen) chosen.push_back(gpu);
        found = true;
        break;
      }
    }
    // An unknown item is cut to 60 bytes in the note and otherwise ignored.
    if (!found) notes.push_back("GPU " + item.substr(0, 60) + " is not on this server.");
  }
  return chosen;
}

}  // namespace

void add_fit_reads(ScriptBatch& batch, const ModelTarget& target, const std::string& model) {
  // The probe goes first, because estimate_fit reads outputs[0] as the probe and outputs[1] as the
  // GPU run.
  batch.add(model_probe_script(target.dir_word, model), kModelProbeLimitSeconds);
  batch.add(GPU_METRICS_SCRIPT, kGpuMetricsLimitSeconds);
}

Result<FitEstimate> fit_from_reads(const VllmSettings& vllm, const std::string& model, const ScriptOutput& probe_run,
                                   const ScriptOutput& gpu_run) {
  // Launch arguments that cannot be read fail the estimate before either output is looked at.
  Result<std::vector<std::string>> words = split_shell_words(vllm.extraArgs);
  if (!words) return fail("The launch arguments cannot be read: " + words.error());
  if (!probe_run.exited_ok()) {
    return run_error(probe_run, "Could not read the folder " + model + ": " +
                                    cut_utf8(trim_whitespace(probe_run.output), 300));
  }
  const ModelProbe probe = parse_model_probe(probe_run.output);
  if (!probe.folder_found) return fail(ErrorCode::NotFound, "Model folder not found: " + model);
  if (!probe.config) {
    return fail(ErrorCode::NotFound, model + " has no readable config.json, so its size cannot be estimated.");
  }
  Result<ModelShape> shape = read_model_shape(*probe.config);
  if (!shape) return fail(model + ": " + shape.error());

  FitInput input;
  input.shape = *shape;
  input.weights_bytes = probed_weights(probe, input.notes);

  // The number of GPUs the setting lists is passed to read_launch_choices together with the parsed
  // arguments.
  int listed = gpu_choice(vllm.gpus).count;
  // A parse failure here does not fail the estimate: it goes on without GPUs, and the reason is
  // added to the notes.
  Result<GpuMetrics> metrics = parse_gpu_metrics(gpu_run.output, gpu_run.end == RunEnd::Exited);
  if (!metrics) {
    input.notes.push_back("The GPUs could not be read: " + cut_utf8(metrics.error(), 300));
  } else {
    for (const GpuDevice& device : chosen_gpus(vllm.gpus, *metrics, input.notes)) {
      // Readings beyond a million GiB are not a GPU's.
      if (!device.memoryTotal || *device.memoryTotal <= 0 || *device.memoryTotal > 1e9) {
        input.notes.push_back("GPU " + std::to_string(device.index) + " does not report its memory.");
        continue;
      }
      GpuMemory gpu;
      gpu.index = device.index;
      gpu.name = device.name;
      // For example, 81920 MiB gives 85899345920 total bytes. Free bytes are set only when the
      // used reading lies between zero and the total.
      gpu.total_bytes = static_cast<uint64_t>(*device.memoryTotal * kMiB);
      if (device.memoryUsed && *device.memoryUsed >= 0 && *device.memoryUsed <= *device.memoryTotal) {
        gpu.free_bytes = static_cast<uint64_t>((*device.memoryTotal - *device.memoryUsed) * kMiB);
      }
      input.gpus.push_back(gpu);
    }
  }
  input.launch = read_launch_choices(*words, listed, &input.notes);
  return estimate_fit(input);
}

Result<Json> estimate_fit(AppState& state, const std::string& server_id, const std::string& model) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return target.failure();
  // MLX servers are refused before any script runs.
  if (state.mlx_mode(target->server)) {
    return fail("This computer serves models with MLX, which shares the Mac's memory; there is no GPU estimate.");
  }
  const VllmSettings vllm = launch_settings_for(state.settings(), target->server.id, model);
  ScriptBatch batch(ScriptBatch::Flow::Concurrent);
  add_fit_reads(batch, *target, model);
  const std::vector<ScriptOutput> outputs = run_batch(state.runner(), target->server, batch);
  Result<FitEstimate> estimate = fit_from_reads(vllm, model, outputs[0], outputs[1]);
  if (!estimate) return estimate.failure();
  return to_json(*estimate);
}

}  // namespace lumivex
