#include "docker/fit_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "docker/launch_plan.h"

namespace lumivex {

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
// vLLM hands out the KV cache in blocks of 16 tokens.
constexpr uint64_t kBlockTokens = 16;

// A positive whole number of config.json up to 2^31 (no real model comes
// near it; larger values would only overflow the arithmetic).
std::optional<uint64_t> positive(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  constexpr uint64_t kLargest = 1ull << 31;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_number_unsigned() && it->get<uint64_t>() > 0 && it->get<uint64_t>() <= kLargest) {
      return it->get<uint64_t>();
    }
    if (it->is_number_integer() && it->get<int64_t>() > 0 && static_cast<uint64_t>(it->get<int64_t>()) <= kLargest) {
      return static_cast<uint64_t>(it->get<int64_t>());
    }
    if (it->is_number_float()) {
      const double d = it->get<double>();
      if (d >= 1 && d <= static_cast<double>(kLargest) && d == std::floor(d)) return static_cast<uint64_t>(d);
    }
  }
  return std::nullopt;
}

// The object that holds the language model's numbers.
const Json& language_part(const Json& config) {
  for (const char* key : {"text_config", "llm_config", "language_config"}) {
    auto it = config.find(key);
    if (it != config.end() && it->is_object() && positive(*it, {"num_hidden_layers", "n_layer", "num_layers"})) {
      return *it;
    }
  }
  return config;
}

bool has_windowed_layers(const Json& part) {
  if (auto it = part.find("layer_types"); it != part.end() && it->is_array()) {
    for (const Json& type : *it) {
      if (type.is_string() && type.get<std::string>() != "full_attention") return true;
    }
  }
  auto window = part.find("sliding_window");
  if (window == part.end() || window->is_null()) return false;
  auto use = part.find("use_sliding_window");
  return use == part.end() || !use->is_boolean() || use->get<bool>();
}

std::string gib_text(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / kGiB);
  return text;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// What one GPU gives the KV cache with `launch`, and what it needs.
struct GpuBudget {
  uint64_t budget = 0;
  uint64_t weights = 0;
  Margin margin;
  uint64_t kv = 0;  // 0 when the weights and margin take it all
};

GpuBudget gpu_budget(const ModelShape& shape, uint64_t weights, const LaunchChoices& launch, const GpuMemory& gpu) {
  GpuBudget b;
  b.margin = fit_margin(shape, launch, gpu);
  const uint64_t usable = gpu.total_bytes > b.margin.driver ? gpu.total_bytes - b.margin.driver : 0;
  b.budget = static_cast<uint64_t>(static_cast<double>(usable) * launch.gpu_memory_utilization);
  const uint64_t shards = std::max<uint64_t>(1, launch.tensor_parallel * launch.pipeline_parallel);
  b.weights = ceil_div(weights, shards);
  const uint64_t taken = b.weights + b.margin.total();
  b.kv = b.budget > taken ? b.budget - taken : 0;
  return b;
}

uint64_t tokens_in(uint64_t kv_bytes, uint64_t per_token) {
  if (per_token == 0) return 0;
  return kv_bytes / per_token / kBlockTokens * kBlockTokens;
}

}  // namespace

Result<ModelShape> read_model_shape(std::string_view config_json) {
  const Json config = Json::parse(config_json.begin(), config_json.end(), nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) return fail("config.json is not a JSON object.");
  const Json& part = language_part(config);
  ModelShape shape;
  shape.layers = positive(part, {"num_hidden_layers", "n_layer", "num_layers"}).value_or(0);
  shape.attention_heads = positive(part, {"num_attention_heads", "n_head"}).value_or(0);
  shape.hidden = positive(part, {"hidden_size", "n_embd", "d_model"}).value_or(0);
  if (shape.layers == 0 || shape.attention_heads == 0 || shape.hidden == 0) {
    return fail("config.json gives no layer count, attention head count or hidden size.");
  }
  shape.kv_heads = positive(part, {"num_key_value_heads", "multi_query_group_num"}).value_or(shape.attention_heads);
  shape.head_dim = positive(part, {"head_dim"}).value_or(shape.hidden / shape.attention_heads);
  shape.kv_lora_rank = positive(part, {"kv_lora_rank"}).value_or(0);
  shape.qk_rope_head_dim = positive(part, {"qk_rope_head_dim"}).value_or(0);
  // A mixture of experts runs each token through its routed experts only.
  const uint64_t experts_per_token = positive(part, {"num_experts_per_tok", "moe_topk"}).value_or(0);
  const std::optional<uint64_t> expert_width = positive(part, {"moe_intermediate_size"});
  if (experts_per_token && expert_width) {
    shape.intermediate = experts_per_token * *expert_width;
  } else {
    shape.intermediate = positive(part, {"intermediate_size", "ffn_hidden_size", "n_inner"}).value_or(4 * shape.hidden);
  }
  shape.vocab = positive(part, {"vocab_size", "padded_vocab_size"}).value_or(positive(config, {"vocab_size"}).value_or(0));
  shape.context = model_context_length(std::string(config_json));
  shape.custom_code = config.contains("auto_map") || part.contains("auto_map");
  shape.windowed_layers = has_windowed_layers(part);
  if (auto it = config.find("architectures"); it != config.end() && it->is_array() && !it->empty() &&
                                               (*it)[0].is_string()) {
    shape.architecture = (*it)[0].get<std::string>().substr(0, 100);
  }
  return shape;
}

unsigned kv_dtype_bytes(const std::string& kv_cache_dtype) {
  if (kv_cache_dtype.rfind("fp8", 0) == 0 || kv_cache_dtype.rfind("int8", 0) == 0) return 1;
  if (kv_cache_dtype == "float32") return 4;
  return 2;
}

LaunchChoices read_launch_choices(const std::vector<std::string>& words, int listed_gpus,
                                  std::vector<std::string>* notes) {
  LaunchChoices choices;
  auto note = [&](const std::string& text) {
    if (notes) notes->push_back(text);
  };
  auto count = [&](const std::vector<std::string>& names) -> std::optional<uint64_t> {
    std::optional<std::string> value = launch_option_value(words, names);
    if (!value) return std::nullopt;
    std::optional<uint64_t> n = launch_size_number(*value);
    if (!n || *n == 0) {
      note(names.front() + " \"" + value->substr(0, 40) + "\" is not a count; the estimate uses vLLM's default.");
      return std::nullopt;
    }
    return n;
  };
  if (std::optional<std::string> value = launch_option_value(words, {"--gpu-memory-utilization"})) {
    char* end = nullptr;
    const double u = std::strtod(value->c_str(), &end);
    if (!value->empty() && end && *end == '\0' && u > 0 && u <= 1) {
      choices.gpu_memory_utilization = u;
    } else {
      note("--gpu-memory-utilization \"" + value->substr(0, 40) + "\" is not between 0 and 1; the estimate uses 0.9.");
    }
  }
  if (std::optional<uint64_t> tp = count({"--tensor-parallel-size", "-tp"})) {
    choices.tensor_parallel = std::min<uint64_t>(*tp, 1024);
    choices.tensor_parallel_given = true;
  } else if (listed_gpus > 1) {
    choices.tensor_parallel = static_cast<uint64_t>(listed_gpus);
  }
  if (std::optional<uint64_t> pp = count({"--pipeline-parallel-size", "-pp"})) {
    choices.pipeline_parallel = std::min<uint64_t>(*pp, 1024);
  }
  if (std::optional<std::string> dtype = launch_option_value(words, {"--kv-cache-dtype"})) {
    choices.kv_cache_dtype = dtype->substr(0, 40);
  }
  choices.max_model_len = count({"--max-model-len"});
  choices.max_num_batched_tokens = count({"--max-num-batched-tokens"});
  choices.max_num_seqs = count({"--max-num-seqs"});
  choices.enforce_eager = launch_flag_set(words, "--enforce-eager");
  return choices;
}

uint64_t kv_bytes_per_token(const ModelShape& shape, const LaunchChoices& launch) {
  const uint64_t stages = std::max<uint64_t>(1, launch.pipeline_parallel);
  // vLLM gives the first stages one layer more when the count does not divide.
  const uint64_t layers = ceil_div(shape.layers, stages);
  const uint64_t dtype = kv_dtype_bytes(launch.kv_cache_dtype);
  if (shape.kv_lora_rank > 0) return layers * (shape.kv_lora_rank + shape.qk_rope_head_dim) * dtype;
  const uint64_t tp = std::max<uint64_t>(1, launch.tensor_parallel);
  const uint64_t heads = std::max<uint64_t>(1, shape.kv_heads / tp);
  return 2 * layers * heads * shape.head_dim * dtype;
}

Margin fit_margin(const ModelShape& shape, const LaunchChoices& launch, const GpuMemory& gpu) {
  Margin m;
  // Memory the driver holds back: what nvidia-smi counts as total less what
  // CUDA reports to vLLM (about 0.77 GiB of an 80 GiB A100, 0.42 GiB of a
  // 24 GiB RTX 3090).
  m.driver = gpu.total_bytes / 200 + 300 * kMiB;
  // The CUDA context, cuBLAS and NCCL: vLLM logs 0.25 to 0.43 GiB of
  // "non_torch_memory" across GPUs and TP sizes.
  m.context = 400 * kMiB;
  if (!launch.enforce_eager) m.graphs = gpu.total_bytes / 200;
  // vLLM's defaults for `vllm serve` grow with the GPU: 8192 tokens and 1024
  // sequences per batch from 70 GiB (16384 tokens from 160 GiB; an A100
  // keeps the small ones), 2048 and 256 below.
  const bool large = gpu.total_bytes >= 70 * kGiB && !contains(gpu.name, "A100") && !contains(gpu.name, "a100");
  const uint64_t default_tokens = gpu.total_bytes >= 160 * kGiB ? 16384 : large ? 8192 : 2048;
  m.batch_tokens = launch.max_num_batched_tokens.value_or(default_tokens);
  m.batch_sequences = launch.max_num_seqs.value_or(large ? 1024 : 256);
  const uint64_t tp = std::max<uint64_t>(1, launch.tensor_parallel);
  // The profiled forward pass's peak: the feed-forward's gate, up and
  // activation outputs and a few hidden-width tensors per token, in 16 bits.
  const uint64_t per_token = 2 * (3 * ceil_div(shape.intermediate, tp) + 2 * shape.hidden);
  m.activations = m.batch_tokens * per_token;
  // The sampler's float32 logits for every sequence of the batch.
  m.sampler = m.batch_sequences * shape.vocab * 4;
  return m;
}

FitEstimate estimate_fit(const FitInput& input) {
  FitEstimate out;
  out.notes = input.notes;
  const ModelShape& shape = input.shape;
  const LaunchChoices& launch = input.launch;
  out.weights_bytes = input.weights_bytes.value_or(0);
  out.kv_bytes_per_token = kv_bytes_per_token(shape, launch);
  out.model_context = shape.context;
  if (!input.weights_bytes) out.notes.push_back("The weights' size is not known: only the KV cache is counted.");
  if (shape.windowed_layers) {
    out.notes.push_back(
        "Some layers use a sliding window or linear attention: vLLM keeps less for them, so more context may fit "
        "than estimated.");
  }
  if (kv_dtype_bytes(launch.kv_cache_dtype) == 1) {
    out.notes.push_back("The KV cache is " + launch.kv_cache_dtype + ": one byte per value, half the model's own.");
  }
  if (shape.attention_heads % std::max<uint64_t>(1, launch.tensor_parallel) != 0) {
    out.notes.push_back("--tensor-parallel-size " + std::to_string(launch.tensor_parallel) + " does not divide the " +
                        std::to_string(shape.attention_heads) + " attention heads: vLLM refuses it.");
  }

  const uint64_t wanted_gpus = std::max<uint64_t>(1, launch.tensor_parallel * launch.pipeline_parallel);
  if (input.gpus.empty()) {
    out.notes.push_back("No GPU was found for this model.");
    return out;
  }
  if (input.gpus.size() < wanted_gpus) {
    out.notes.push_back("The launch asks for " + std::to_string(wanted_gpus) + " GPUs; " +
                        std::to_string(input.gpus.size()) + " are chosen.");
  }
  const size_t used = std::min<size_t>(input.gpus.size(), wanted_gpus);

  // The KV cache holds as many tokens as its smallest share allows.
  uint64_t kv_tokens = UINT64_MAX;
  bool free_short = false;
  std::vector<GpuBudget> budgets;
  for (size_t i = 0; i < used; ++i) {
    budgets.push_back(gpu_budget(shape, out.weights_bytes, launch, input.gpus[i]));
    kv_tokens = std::min(kv_tokens, tokens_in(budgets.back().kv, out.kv_bytes_per_token));
  }
  out.kv_tokens = kv_tokens == UINT64_MAX ? 0 : kv_tokens;
  out.context_that_fits = shape.context ? std::min(out.kv_tokens, *shape.context) : out.kv_tokens;
  const uint64_t start_context = launch.max_model_len.value_or(out.context_that_fits);

  for (size_t i = 0; i < used; ++i) {
    const GpuMemory& gpu = input.gpus[i];
    const GpuBudget& b = budgets[i];
    GpuFit fit;
    fit.index = gpu.index;
    fit.total_bytes = gpu.total_bytes;
    fit.free_bytes = gpu.free_bytes;
    fit.budget_bytes = b.budget;
    fit.kv_bytes = b.kv;
    fit.need_bytes = b.weights + b.margin.total() + start_context * out.kv_bytes_per_token;
    // vLLM refuses to start when the free memory is below its share.
    const uint64_t asked = static_cast<uint64_t>(static_cast<double>(gpu.total_bytes) * launch.gpu_memory_utilization);
    if (gpu.free_bytes && *gpu.free_bytes < asked) {
      free_short = true;
      out.notes.push_back("GPU " + std::to_string(gpu.index) + " has " + gib_text(*gpu.free_bytes) + " free, less than the " +
                          gib_text(asked) + " vLLM asks for (--gpu-memory-utilization " +
                          std::to_string(launch.gpu_memory_utilization).substr(0, 4) + "): it would refuse to start.");
    }
    out.per_gpu.push_back(fit);
  }

  const uint64_t smallest = shape.context ? std::min(kSmallestUsefulContext, *shape.context) : kSmallestUsefulContext;
  const bool weights_fit = out.kv_tokens >= smallest;
  const bool context_fits = !launch.max_model_len || out.kv_tokens >= *launch.max_model_len;
  out.fits = weights_fit && context_fits && !free_short && used >= wanted_gpus;

  FitSuggestion suggestion;
  suggestion.tensor_parallel = launch.tensor_parallel;
  suggestion.gpu_memory_utilization = launch.gpu_memory_utilization;
  suggestion.max_model_len = out.context_that_fits;
  if (!weights_fit) {
    // The fewest GPUs like the first that hold the weights with room for a
    // context, at a tensor parallel size that divides the attention heads.
    const GpuMemory& like = input.gpus.front();
    for (uint64_t tp = launch.tensor_parallel + 1; tp <= 64; ++tp) {
      if (shape.attention_heads % tp != 0) continue;
      LaunchChoices wider = launch;
      wider.tensor_parallel = tp;
      const GpuBudget b = gpu_budget(shape, out.weights_bytes, wider, like);
      const uint64_t tokens = tokens_in(b.kv, kv_bytes_per_token(shape, wider));
      if (tokens < smallest) continue;
      suggestion.tensor_parallel = tp;
      suggestion.max_model_len = shape.context ? std::min(tokens, *shape.context) : tokens;
      out.suggestion = suggestion;
      out.notes.push_back("The weights do not fit on " + std::to_string(used) + " GPU" + (used == 1 ? "" : "s") +
                          "; they would on " + std::to_string(tp * launch.pipeline_parallel) +
                          " like GPU " + std::to_string(like.index) + " (--tensor-parallel-size " +
                          std::to_string(tp) + ").");
      break;
    }
    if (!out.suggestion) out.notes.push_back("The weights do not fit on up to 64 GPUs like these.");
    return out;
  }
  if (free_short) {
    // The largest share every chosen GPU has free now, to two places, less
    // one hundredth for what moves while the engine starts.
    double share = 1;
    for (const GpuFit& fit : out.per_gpu) {
      if (fit.free_bytes && fit.total_bytes) {
        share = std::min(share, static_cast<double>(*fit.free_bytes) / static_cast<double>(fit.total_bytes));
      }
    }
    suggestion.gpu_memory_utilization = std::max(0.0, std::floor(share * 100) - 1) / 100;
    LaunchChoices lower = launch;
    lower.gpu_memory_utilization = suggestion.gpu_memory_utilization;
    uint64_t tokens = UINT64_MAX;
    for (size_t i = 0; i < used; ++i) {
      tokens = std::min(tokens, tokens_in(gpu_budget(shape, out.weights_bytes, lower, input.gpus[i]).kv,
                                          out.kv_bytes_per_token));
    }
    suggestion.max_model_len = shape.context ? std::min(tokens, *shape.context) : tokens;
    if (suggestion.max_model_len >= smallest) out.suggestion = suggestion;
    return out;
  }
  if (!context_fits || (!launch.max_model_len && shape.context && out.context_that_fits < *shape.context)) {
    out.suggestion = suggestion;
  }
  return out;
}

Json to_json(const FitEstimate& estimate) {
  Json j = Json::object();
  j["weightsBytes"] = estimate.weights_bytes;
  j["kvBytesPerToken"] = estimate.kv_bytes_per_token;
  j["modelContext"] = json_or_null(estimate.model_context);
  j["contextThatFits"] = estimate.context_that_fits;
  Json gpus = Json::array();
  for (const GpuFit& fit : estimate.per_gpu) {
    Json g = Json::object();
    g["index"] = fit.index;
    g["totalBytes"] = fit.total_bytes;
    g["freeBytes"] = json_or_null(fit.free_bytes);
    g["needBytes"] = fit.need_bytes;
    g["budgetBytes"] = fit.budget_bytes;
    gpus.push_back(std::move(g));
  }
  j["perGpu"] = std::move(gpus);
  j["fits"] = estimate.fits;
  if (estimate.suggestion) {
    Json s = Json::object();
    s["maxModelLen"] = estimate.suggestion->max_model_len;
    s["tensorParallelSize"] = estimate.suggestion->tensor_parallel;
    s["gpuMemoryUtilization"] = estimate.suggestion->gpu_memory_utilization;
    j["suggestion"] = std::move(s);
  } else {
    j["suggestion"] = nullptr;
  }
  Json notes = Json::array();
  for (const std::string& note : estimate.notes) notes.push_back(note);
  j["notes"] = std::move(notes);
  return j;
}

}  // namespace lumivex
