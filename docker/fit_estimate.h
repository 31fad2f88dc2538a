// Will a model fit: the GPU memory a vLLM start of one model folder needs,
// worked out the way vLLM itself divides a GPU, before anything is started.
//
// vLLM takes total × --gpu-memory-utilization of each GPU, loads its share of
// the weights, profiles one batch (activations, sampler, CUDA graphs, the
// CUDA context) and gives what remains to the KV cache, whose size in tokens
// is that memory ÷ the bytes one token takes on that GPU. The context that
// fits is that token count, capped at the model's own context. This module
// does the same arithmetic from config.json, the weights' size, the launch
// arguments and each GPU's total and free memory; how the margin for the
// profiled batch is chosen and how it compares with vLLM's own logs is in the
// README ("Fit estimates").
//
// Independent of how its inputs were read (a server's files, the Hub): pure
// functions of their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace lumivex {

// The numbers of config.json the estimate uses. A multimodal config keeps the
// language model's numbers in text_config (also read: llm_config,
// language_config), which take the place of the top level's.
struct ModelShape {
  uint64_t layers = 0;
  uint64_t attention_heads = 0;
  uint64_t kv_heads = 0;        // num_key_value_heads, else attention_heads
  uint64_t head_dim = 0;        // head_dim, else hidden ÷ attention_heads
  uint64_t hidden = 0;
  uint64_t intermediate = 0;    // per token of one layer's feed-forward (MoE: the routed experts' share)
  uint64_t vocab = 0;
  uint64_t kv_lora_rank = 0;    // MLA models (DeepSeek V2/V3): the latent's width, else 0
  uint64_t qk_rope_head_dim = 0;
  std::optional<uint64_t> context;  // max_position_embeddings (or max_sequence_length)
  bool custom_code = false;         // auto_map names code from the model folder
  bool windowed_layers = false;     // sliding-window or linear-attention layers
  std::string architecture;         // architectures[0], when named
};

// Reads config.json. Error when it is not a JSON object or gives no layer
// count, attention head count or hidden size.
Result<ModelShape> read_model_shape(std::string_view config_json);

// The launch arguments that change what a start needs, read from the
// argument words (as container_create_command passes them to vLLM).
struct LaunchChoices {
  double gpu_memory_utilization = 0.9;  // vLLM's default
  uint64_t tensor_parallel = 1;
  uint64_t pipeline_parallel = 1;
  std::string kv_cache_dtype = "auto";
  std::optional<uint64_t> max_model_len;
  std::optional<uint64_t> max_num_batched_tokens;
  std::optional<uint64_t> max_num_seqs;
  bool enforce_eager = false;
  bool tensor_parallel_given = false;
};

// Reads the choices from `words`; `listed_gpus` is the number of GPUs the
// container gets one by one (a start then adds --tensor-parallel-size for
// more than one when the words do not set it). Unreadable values keep the
// default and are named in `notes`.
LaunchChoices read_launch_choices(const std::vector<std::string>& words, int listed_gpus,
                                  std::vector<std::string>* notes = nullptr);

// Bytes of the KV cache one token takes on one GPU: 2 (key and value) ×
// layers of this GPU's pipeline stage × KV heads on this GPU (KV heads ÷ TP,
// at least one) × head size × bytes of the KV dtype; MLA models hold one
// latent of kv_lora_rank + qk_rope_head_dim per layer, not divided by TP.
uint64_t kv_bytes_per_token(const ModelShape& shape, const LaunchChoices& launch);

// Bytes of one element of the KV cache for --kv-cache-dtype (fp8 kinds: 1;
// auto, bfloat16, float16: 2).
unsigned kv_dtype_bytes(const std::string& kv_cache_dtype);

// One GPU the model would run on, as nvidia-smi reports it.
struct GpuMemory {
  int index = 0;
  std::string name;
  uint64_t total_bytes = 0;
  std::optional<uint64_t> free_bytes;
};

// What vLLM keeps aside on one GPU besides the weights and the KV cache: the
// driver's own share, the CUDA context, CUDA graphs and the profiled batch
// (activations grow with the batch's tokens and the model's width, the
// sampler with the batch's sequences and the vocabulary). See the README.
struct Margin {
  uint64_t driver = 0;       // memory the driver keeps that vLLM never sees
  uint64_t context = 0;      // CUDA context and libraries (vLLM's "non-torch memory")
  uint64_t graphs = 0;       // CUDA graphs (none with --enforce-eager)
  uint64_t activations = 0;  // the profiled batch's peak
  uint64_t sampler = 0;      // the sampler's logits for the batch's sequences
  uint64_t batch_tokens = 0;
  uint64_t batch_sequences = 0;
  uint64_t total() const { return context + graphs + activations + sampler; }
};
Margin fit_margin(const ModelShape& shape, const LaunchChoices& launch, const GpuMemory& gpu);

struct FitInput {
  ModelShape shape;
  std::optional<uint64_t> weights_bytes;  // the whole model's, when known
  LaunchChoices launch;
  std::vector<GpuMemory> gpus;            // the GPUs the container gets, in order
  std::vector<std::string> notes;         // how the inputs were read; passed on
};

struct GpuFit {
  int index = 0;
  uint64_t total_bytes = 0;
  std::optional<uint64_t> free_bytes;
  uint64_t need_bytes = 0;   // weights share + margin + KV cache of the context a start would use
  uint64_t budget_bytes = 0; // what vLLM takes of this GPU (total less the driver's share, × utilization)
  uint64_t kv_bytes = 0;     // what remains for the KV cache (0 when nothing does)
};

struct FitSuggestion {
  uint64_t max_model_len = 0;
  uint64_t tensor_parallel = 1;
  double gpu_memory_utilization = 0.9;
};

struct FitEstimate {
  uint64_t weights_bytes = 0;
  uint64_t kv_bytes_per_token = 0;
  std::optional<uint64_t> model_context;
  uint64_t kv_tokens = 0;          // the KV cache's size in tokens, before the cap
  uint64_t context_that_fits = 0;  // kv_tokens capped at the model's context
  std::vector<GpuFit> per_gpu;
  bool fits = false;
  std::optional<FitSuggestion> suggestion;
  std::vector<std::string> notes;
};

// The smallest context a start sized by the estimate accepts: below it the
// model is said not to fit.
inline constexpr uint64_t kSmallestUsefulContext = 2048;

FitEstimate estimate_fit(const FitInput& input);

// {weightsBytes, kvBytesPerToken, modelContext, contextThatFits, perGpu:
// [{index, totalBytes, freeBytes, needBytes, budgetBytes}], fits, suggestion:
// {maxModelLen, tensorParallelSize, gpuMemoryUtilization} | null, notes}
Json to_json(const FitEstimate& estimate);

}  // namespace lumivex
