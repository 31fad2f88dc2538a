// estimate_fit: whether a model folder fits on the GPUs its launch settings
// choose, before anything is started (docker/fit_estimate.h does the
// arithmetic). One run on the server reads the folder's config.json and
// safetensors headers (docker/model_probe.h) and the GPUs' memory
// (GPU_METRICS_SCRIPT) at once. A start uses the same reads to size
// --max-model-len when nothing sets it (model_launch.h).
//
// Thread-safety: may run on any number of worker threads at once; the
// settings are only copied out.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "commands/model_target.h"
#include "docker/fit_estimate.h"
#include "exec/script_batch.h"

namespace lumivex {

// Adds the two reads an estimate needs to `batch`: the folder probe, then
// the GPU metrics.
void add_fit_reads(ScriptBatch& batch, const ModelTarget& target, const std::string& model);

// The estimate from the outputs of the two reads and the launch settings
// that apply to the folder. The GPUs are those `vllm.gpus` names (all of them
// for "all", none for an empty setting); a GPU reading that failed leaves the estimate
// without GPUs and says why in its notes. Errors: the folder is missing, its
// config.json is missing or does not read, the argument text cannot be read
// as words.
Result<FitEstimate> fit_from_reads(const VllmSettings& vllm, const std::string& model, const ScriptOutput& probe,
                                   const ScriptOutput& gpus);

// The estimate_fit command (see docker/fit_estimate.h for the answer's form).
Result<Json> estimate_fit(AppState& state, const std::string& server_id, const std::string& model);

}  // namespace lumivex
