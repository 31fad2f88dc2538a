#include "docker/fit_estimate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "docker/safetensors_header.h"

namespace lumivex {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr uint64_t kMiB = 1ull << 20;

GpuMemory gpu(const char* name, uint64_t total_mib, int index = 0) {
  GpuMemory g;
  g.index = index;
  g.name = name;
  g.total_bytes = total_mib * kMiB;
  g.free_bytes = g.total_bytes;
  return g;
}

ModelShape shape_of(const std::string& config) {
  Result<ModelShape> shape = read_model_shape(config);
  EXPECT_TRUE(shape.has_value()) << shape.error() << "\n" << config;
  return shape.has_value() ? *shape : ModelShape{};
}

// The header of a dense decoder checkpoint as the Llama and Qwen families
// publish it (one safetensors file): embeddings, per layer the attention
// projections (Qwen2 adds biases to q, k and v, Qwen3 adds q_norm and
// k_norm), the gated feed-forward and two norms, the final norm and, unless
// tied to the embeddings, the output head; all in BF16. Its data section is
// what vLLM loads.
std::string dense_header(uint64_t vocab, uint64_t hidden, uint64_t layers, uint64_t heads, uint64_t kv_heads,
                         uint64_t head_dim, uint64_t intermediate, bool qk_norm, bool tied, bool qkv_bias = false) {
  std::string json = "{\"__metadata__\":{\"format\":\"pt\"}";
  uint64_t offset = 0;
  auto tensor = [&](const std::string& name, std::vector<uint64_t> shape) {
    uint64_t elements = 1;
    std::string dims;
    for (uint64_t d : shape) {
      elements *= d;
      dims += (dims.empty() ? "" : ",") + std::to_string(d);
    }
    const uint64_t end = offset + elements * 2;
    json += ",\"" + name + "\":{\"dtype\":\"BF16\",\"shape\":[" + dims + "],\"data_offsets\":[" +
            std::to_string(offset) + "," + std::to_string(end) + "]}";
    offset = end;
  };
  tensor("model.embed_tokens.weight", {vocab, hidden});
  for (uint64_t l = 0; l < layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    tensor(p + "input_layernorm.weight", {hidden});
    tensor(p + "self_attn.q_proj.weight", {heads * head_dim, hidden});
    tensor(p + "self_attn.k_proj.weight", {kv_heads * head_dim, hidden});
    tensor(p + "self_attn.v_proj.weight", {kv_heads * head_dim, hidden});
    if (qkv_bias) {
      tensor(p + "self_attn.q_proj.bias", {heads * head_dim});
      tensor(p + "self_attn.k_proj.bias", {kv_heads * head_dim});
      tensor(p + "self_attn.v_proj.bias", {kv_heads * head_dim});
    }
    tensor(p + "self_attn.o_proj.weight", {hidden, heads * head_dim});
    if (qk_norm) {
      tensor(p + "self_attn.q_norm.weight", {head_dim});
      tensor(p + "self_attn.k_norm.weight", {head_dim});
    }
    tensor(p + "post_attention_layernorm.weight", {hidden});
    tensor(p + "mlp.gate_proj.weight", {intermediate, hidden});
    tensor(p + "mlp.up_proj.weight", {intermediate, hidden});
    tensor(p + "mlp.down_proj.weight", {hidden, intermediate});
  }
  tensor("model.norm.weight", {hidden});
  if (!tied) tensor("lm_head.weight", {vocab, hidden});
  return json + "}";
}

// Configurations whose vLLM start-up logs are public, with the figures vLLM
// printed. The configs hold the published config.json's keys that matter.
// Each row is a memory figure and the tokens vLLM fits into it, both of one
// worker; their ratio is vLLM's own bytes per token on one GPU. The pairs:
// - "Available KV cache memory" (GiB) and "GPU KV cache size". With several
//   workers vLLM sizes every cache by the worker with the fewest blocks, and
//   recent versions print the memory of the first worker only, so such a row
//   is comparable only when its tokens fill that figure to its rounding.
// - The old engine's swap space (--swap-space, 4 GiB per GPU unless set) and
//   its "# CPU blocks" of 16 tokens: cut into blocks on every worker alike
//   and measured on none, so it pins the bytes per token at any TP.
// - The KV cache vLLM says one request of "tokens" needs.
struct LoggedStart {
  const char* what;
  const char* source;
  std::string config;
  std::vector<std::string> args;
  int listed_gpus;
  double kv_gib;
  uint64_t tokens;
};

std::string qwen25_72b_config() {
  return R"({"architectures":["Qwen2ForCausalLM"],"hidden_size":8192,"intermediate_size":29568,
             "max_position_embeddings":32768,"max_window_layers":80,"num_attention_heads":64,
             "num_hidden_layers":80,"num_key_value_heads":8,"sliding_window":131072,"tie_word_embeddings":false,
             "use_sliding_window":false,"vocab_size":152064})";
}

std::string qwen25_72b_header() { return dense_header(152064, 8192, 80, 64, 8, 128, 29568, false, false, true); }

const std::vector<LoggedStart>& logged_starts() {
  static const std::vector<LoggedStart> rows = {
      {"Llama-3.1-8B-Instruct (grouped-query), TP 1, RTX 3090, engine v0: 1952 blocks of 16",
       "github.com/vllm-project/vllm/issues/10517",
       R"({"architectures":["LlamaForCausalLM"],"hidden_size":4096,"intermediate_size":14336,
           "max_position_embeddings":131072,"num_attention_heads":32,"num_hidden_layers":32,
           "num_key_value_heads":8,"torch_dtype":"bfloat16","vocab_size":128256})",
       {"--max-model-len", "20000"}, 1, 3.81, 1952 * 16},
      {"Qwen3-0.6B (grouped-query, head_dim set), TP 1, A100 80GB",
       "github.com/vllm-project/vllm/pull/24577",
       R"({"architectures":["Qwen3ForCausalLM"],"head_dim":128,"hidden_size":1024,"intermediate_size":3072,
           "max_position_embeddings":40960,"num_attention_heads":16,"num_hidden_layers":28,
           "num_key_value_heads":8,"tie_word_embeddings":true,"vocab_size":151936})",
       {"--max-model-len", "4096"}, 1, 69.66, 652144},
      // Four workers on four L4s: the first pipeline stage holds 14 of the 27
      // layers; the MLA latent is not divided by TP.
      {"DeepSeek-V2-Lite (MLA), TP 2 × PP 2, L4", "github.com/vllm-project/vllm/pull/20665",
       R"({"architectures":["DeepseekV2ForCausalLM"],"hidden_size":2048,"kv_lora_rank":512,
           "max_position_embeddings":163840,"moe_intermediate_size":1408,"num_attention_heads":16,
           "num_experts_per_tok":6,"num_hidden_layers":27,"num_key_value_heads":16,"qk_nope_head_dim":128,
           "qk_rope_head_dim":64,"v_head_dim":128,"vocab_size":102400,"auto_map":{}})",
       {"--tensor-parallel-size", "2", "--pipeline-parallel-size", "2"}, 4, 12.13, 807792},
      // FP8 weights (quantized), eight data-parallel ranks of one GPU each;
      // the error names the KV cache one 262,144-token request needs.
      {"Qwen3-Coder-480B-A35B-Instruct-FP8 (quantized, grouped-query), TP 1 per rank",
       "github.com/vllm-project/recipes/pull/12",
       R"({"architectures":["Qwen3MoeForCausalLM"],"head_dim":128,"hidden_size":6144,
           "max_position_embeddings":262144,"moe_intermediate_size":2560,"num_attention_heads":96,
           "num_experts_per_tok":8,"num_hidden_layers":62,"num_key_value_heads":8,"vocab_size":151936,
           "quantization_config":{"quant_method":"fp8"}})",
       {}, 1, 62.00, 262144},
      // A multimodal config: the language model's numbers are in text_config.
      {"Qwen3-VL-8B-Instruct (multimodal, text_config), TP 1", "github.com/xorbitsai/inference/issues/4926",
       R"({"architectures":["Qwen3VLForConditionalGeneration"],
           "text_config":{"head_dim":128,"hidden_size":4096,"intermediate_size":12288,
             "max_position_embeddings":262144,"num_attention_heads":32,"num_hidden_layers":36,
             "num_key_value_heads":8,"vocab_size":151936},
           "vision_config":{"depth":27,"hidden_size":1152,"num_heads":16}})",
       {}, 1, 36.0, 262144},
      // Four L40S: each worker holds 2 of the 8 KV heads. The first worker's
      // 5.11 GiB holds the 4,189 blocks every worker got.
      {"Qwen2.5-72B-Instruct (grouped-query, 8 KV heads on 4 GPUs), TP 4, L40S",
       "github.com/gnosia93/infer-on-eks/blob/012cc7972fbce2bad0e7cd4a9246383aeed77257/lesson/10-vllm-inference.md", qwen25_72b_config(),
       {"--tensor-parallel-size", "4", "--max-model-len", "8192"}, 4, 5.11, 67024},
      // The old engine on two T4s: 4 GiB of swap per GPU in 1,024 blocks.
      {"deepseek-coder-6.7b-instruct (multi-head, 16 of 32 heads per GPU), TP 2, T4, engine v0: swap space",
       "github.com/vllm-project/vllm/issues/5248",
       R"({"architectures":["LlamaForCausalLM"],"hidden_size":4096,"intermediate_size":11008,
           "max_position_embeddings":16384,"num_attention_heads":32,"num_hidden_layers":32,
           "num_key_value_heads":32,"rope_scaling":{"factor":4.0,"type":"linear"},"vocab_size":32256})",
       {"--tensor-parallel-size=2", "--dtype=float16"}, 2, 4.0, 1024 * 16},
      {"CodeLlama-13B-Instruct (multi-head, 20 of 40 heads per GPU), TP 2, RTX 4090, engine v0: --swap-space=8",
       "github.com/vllm-project/vllm/issues/2136",
       R"({"architectures":["LlamaForCausalLM"],"hidden_size":5120,"intermediate_size":13824,
           "max_position_embeddings":16384,"num_attention_heads":40,"num_hidden_layers":40,
           "num_key_value_heads":40,"vocab_size":32016})",
       {"--max-model-len=16384", "--tensor-parallel-size=2", "--swap-space=8"}, 2, 8.0, 1310 * 16},
  };
  return rows;
}

TEST(FitEstimate, BytesPerTokenMatchVllmsOwnFigures) {
  for (const LoggedStart& row : logged_starts()) {
    const LaunchChoices launch = read_launch_choices(row.args, row.listed_gpus);
    const double ours = static_cast<double>(kv_bytes_per_token(shape_of(row.config), launch));
    const double vllms = row.kv_gib * kGiB / static_cast<double>(row.tokens);
    const double error = ours / vllms - 1;
    EXPECT_LT(std::fabs(error), 0.01) << row.what << " (" << row.source << "): " << ours << " vs " << vllms;
    std::printf("[ bytes/token ] %-80s ours %8.0f  vLLM %9.1f  %+.2f%%\n", row.what, ours, vllms, error * 100);
  }
}

TEST(FitEstimate, Fp8KvCacheHalvesTheBytesPerToken) {
  // NVIDIA NeMo RL ran Qwen3-8B-Base in vLLM with FP8 linear layers, without
  // and then with an FP8 KV cache (github.com/NVIDIA-NeMo/RL/pull/1212):
  // 299,344 and 598,672 tokens in the same memory.
  const ModelShape qwen3_8b = shape_of(
      R"({"head_dim":128,"hidden_size":4096,"num_attention_heads":32,"num_hidden_layers":36,
          "num_key_value_heads":8,"vocab_size":151936})");
  const double bf16 = kv_bytes_per_token(qwen3_8b, read_launch_choices({}, 1));
  for (const char* dtype : {"fp8", "fp8_e4m3", "fp8_e5m2"}) {
    const double fp8 = kv_bytes_per_token(qwen3_8b, read_launch_choices({"--kv-cache-dtype", dtype}, 1));
    // vLLM's counts are whole blocks of 16 tokens.
    EXPECT_NEAR(bf16 / fp8, 598672.0 / 299344.0, 1e-4) << dtype;
  }
}

TEST(FitEstimate, KvLayoutFollowsHeadsParallelismAndLatents) {
  struct Case {
    const char* what;
    std::string config;
    std::vector<std::string> args;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      // No num_key_value_heads and no head_dim: every head keeps its own K
      // and V, hidden ÷ heads wide.
      {"multi-head, head size from hidden", R"({"hidden_size":4096,"num_attention_heads":32,"num_hidden_layers":32})",
       {}, 2 * 32 * 32 * 128 * 2},
      {"multi-head on 4 GPUs", R"({"hidden_size":4096,"num_attention_heads":32,"num_hidden_layers":32})",
       {"--tensor-parallel-size", "4"}, 2 * 32 * 8 * 128 * 2},
      {"8 KV heads on 2 GPUs",
       R"({"hidden_size":8192,"num_attention_heads":64,"num_key_value_heads":8,"num_hidden_layers":80})",
       {"-tp=2"}, 2 * 80 * 4 * 128 * 2},
      {"2 KV heads on 8 GPUs: one each",
       R"({"hidden_size":4096,"num_attention_heads":32,"num_key_value_heads":2,"num_hidden_layers":40})",
       {"--tensor-parallel-size", "8"}, 2 * 40 * 1 * 128 * 2},
      {"pipeline of 4 over 30 layers: the first stage holds 8",
       R"({"hidden_size":4096,"num_attention_heads":32,"num_key_value_heads":8,"num_hidden_layers":30})",
       {"--pipeline-parallel-size", "4"}, 2 * 8 * 8 * 128 * 2},
      {"MLA is not divided by TP",
       R"({"hidden_size":7168,"num_attention_heads":128,"num_hidden_layers":61,"kv_lora_rank":512,
           "qk_rope_head_dim":64})",
       {"--tensor-parallel-size", "8", "--kv-cache-dtype", "fp8"}, 61 * 576},
      {"fp8 and a head_dim wider than hidden ÷ heads",
       R"({"hidden_size":2560,"head_dim":256,"num_attention_heads":8,"num_key_value_heads":4,"num_hidden_layers":34})",
       {"--kv-cache-dtype=fp8"}, 2 * 34 * 4 * 256},
      {"llm_config of an InternVL-style config",
       R"({"llm_config":{"hidden_size":2048,"num_attention_heads":16,"num_key_value_heads":2,"num_hidden_layers":24},
           "vision_config":{"hidden_size":1024,"num_attention_heads":16,"num_hidden_layers":24}})",
       {}, 2 * 24 * 2 * 128 * 2},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> none;
    EXPECT_EQ(kv_bytes_per_token(shape_of(c.config), read_launch_choices(c.args, 1)), c.bytes) << c.what;
  }
}

TEST(FitEstimate, WeightsFromHeadersMatchVllmsModelLoading) {
  // vLLM prints one worker's share; with tensor parallelism each holds the
  // checkpoint ÷ TP (the norms, a few KiB, are held by all).
  struct Case {
    const char* what;
    std::string header;
    double vllm_gib;  // "Loading model weights took" / "Model loading took"
    int tp = 1;
  };
  const std::vector<Case> cases = {
      {"Llama-3.1-8B-Instruct (github.com/vllm-project/vllm/issues/10517)",
       dense_header(128256, 4096, 32, 32, 8, 128, 14336, false, false), 14.9888},
      {"Qwen3-0.6B (github.com/vllm-project/vllm/pull/24577)",
       dense_header(151936, 1024, 28, 16, 8, 128, 3072, true, true), 1.1201},
      {"Qwen2.5-72B-Instruct, TP 4 (github.com/gnosia93/infer-on-eks)", qwen25_72b_header(), 33.98, 4},
  };
  for (const Case& c : cases) {
    Result<SafetensorsSummary> read = parse_safetensors_header(c.header);
    ASSERT_TRUE(read.has_value()) << read.error();
    const double ours = static_cast<double>(read->tensor_bytes) / c.tp;
    const double error = ours / (c.vllm_gib * kGiB) - 1;
    EXPECT_LT(std::fabs(error), 0.05) << c.what;
    std::printf("[ weights ] %-70s ours %.4f GiB  vLLM %.4f GiB  %+.2f%%\n", c.what, ours / kGiB, c.vllm_gib,
                error * 100);
  }
}

TEST(FitEstimate, ContextThatFitsMatchesVllmsKvCacheSize) {
  // Same GPU and settings as the logs; the weights from the checkpoint's
  // header. The old engine (v0) profiled a batch of the whole context and
  // captured CUDA graphs only after sizing the cache (--enforce-eager stands
  // for that here); the lm_eval run used vLLM's offline defaults (8192
  // tokens, 256 sequences).
  struct Case {
    const char* what;
    std::string config;
    std::string header;
    std::vector<std::string> args;
    GpuMemory gpu;
    uint64_t vllm_tokens;
    int gpus = 1;
  };
  const std::string llama = logged_starts()[0].config;
  const std::string llama_header = dense_header(128256, 4096, 32, 32, 8, 128, 14336, false, false);
  const std::vector<Case> cases = {
      {"Llama-3.1-8B-Instruct, RTX 3090, context 20000 (vllm#10517)", llama, llama_header,
       {"--max-model-len", "20000", "--max-num-batched-tokens", "20000", "--enforce-eager"},
       gpu("NVIDIA GeForce RTX 3090", 24576), 1952 * 16},
      {"Llama-3.1-8B-Instruct, RTX 3090, context 29000 (vllm#10517)", llama, llama_header,
       {"--max-model-len", "29000", "--max-num-batched-tokens", "29000", "--enforce-eager"},
       gpu("NVIDIA GeForce RTX 3090", 24576), 1478 * 16},
      {"Qwen3-0.6B, A100 80GB (vllm#24577)", logged_starts()[1].config,
       dense_header(151936, 1024, 28, 16, 8, 128, 3072, true, true),
       {"--max-model-len", "4096", "--max-num-batched-tokens", "8192", "--max-num-seqs", "256"},
       gpu("NVIDIA A100-SXM4-80GB", 81920), 652144},
      // vLLM 0.19 on four L40S with its serving defaults; it estimated CUDA
      // graphs but left them out of the budget, as it said.
      {"Qwen2.5-72B-Instruct, TP 4, L40S (github.com/gnosia93/infer-on-eks)", qwen25_72b_config(),
       qwen25_72b_header(), {"--tensor-parallel-size", "4", "--max-model-len", "8192"},
       gpu("NVIDIA L40S", 46068), 67024, 4},
  };
  for (const Case& c : cases) {
    FitInput input;
    input.shape = shape_of(c.config);
    input.weights_bytes = parse_safetensors_header(c.header)->tensor_bytes;
    input.launch = read_launch_choices(c.args, c.gpus);
    for (int i = 0; i < c.gpus; ++i) {
      GpuMemory g = c.gpu;
      g.index = i;
      input.gpus.push_back(g);
    }
    const FitEstimate estimate = estimate_fit(input);
    const double error = static_cast<double>(estimate.kv_tokens) / static_cast<double>(c.vllm_tokens) - 1;
    EXPECT_LT(std::fabs(error), 0.15) << c.what;
    std::printf("[ context ] %-70s ours %8llu  vLLM %8llu  %+.1f%%\n", c.what,
                static_cast<unsigned long long>(estimate.kv_tokens), static_cast<unsigned long long>(c.vllm_tokens),
                error * 100);
  }
}

TEST(FitEstimate, MarginGrowsWithTheGpuTheWidthAndTheBatch) {
  const ModelShape narrow = shape_of(logged_starts()[1].config);
  const ModelShape wide = shape_of(logged_starts()[0].config);
  const LaunchChoices plain = read_launch_choices({}, 1);
  const GpuMemory small = gpu("NVIDIA GeForce RTX 4090", 24564);
  const GpuMemory large = gpu("NVIDIA H100 80GB HBM3", 81559);
  EXPECT_LT(fit_margin(wide, plain, small).total(), fit_margin(wide, plain, large).total());
  EXPECT_LT(fit_margin(narrow, plain, small).total(), fit_margin(wide, plain, small).total());
  EXPECT_LT(fit_margin(wide, read_launch_choices({"--max-num-batched-tokens", "2048"}, 1), small).total(),
            fit_margin(wide, read_launch_choices({"--max-num-batched-tokens", "16384"}, 1), small).total());
  // vLLM's defaults: 2048 tokens below 70 GiB and on an A100, 8192 above.
  EXPECT_EQ(fit_margin(wide, plain, small).batch_tokens, 2048u);
  EXPECT_EQ(fit_margin(wide, plain, gpu("NVIDIA A100-SXM4-80GB", 81920)).batch_tokens, 2048u);
  EXPECT_EQ(fit_margin(wide, plain, large).batch_tokens, 8192u);
  EXPECT_EQ(fit_margin(wide, plain, large).batch_sequences, 1024u);
  EXPECT_EQ(fit_margin(wide, read_launch_choices({"--enforce-eager"}, 1), large).graphs, 0u);
}

FitInput llama_on(std::vector<GpuMemory> gpus, std::vector<std::string> args, int listed) {
  FitInput input;
  input.shape = shape_of(logged_starts()[0].config);
  input.weights_bytes = 16060522496ull;  // Llama-3.1-8B in BF16
  input.launch = read_launch_choices(args, listed);
  input.gpus = std::move(gpus);
  return input;
}

TEST(FitEstimate, VerdictsAndSuggestions) {
  // A 24 GiB card: the weights fit, the model's 131,072 tokens do not; the
  // suggestion is the context that fits.
  {
    const FitEstimate e = estimate_fit(llama_on({gpu("NVIDIA GeForce RTX 4090", 24564)}, {}, 1));
    EXPECT_TRUE(e.fits);
    EXPECT_GT(e.context_that_fits, 16384u);
    EXPECT_LT(e.context_that_fits, 65536u);
    EXPECT_EQ(e.context_that_fits % 16, 0u);
    ASSERT_TRUE(e.suggestion.has_value());
    EXPECT_EQ(e.suggestion->max_model_len, e.context_that_fits);
    EXPECT_EQ(e.suggestion->tensor_parallel, 1u);
    ASSERT_EQ(e.per_gpu.size(), 1u);
    EXPECT_LE(e.per_gpu[0].need_bytes, e.per_gpu[0].budget_bytes);
  }
  // An 80 GiB card holds the whole context: nothing to suggest.
  {
    const FitEstimate e = estimate_fit(llama_on({gpu("NVIDIA H100 80GB HBM3", 81559)}, {}, 1));
    EXPECT_TRUE(e.fits);
    EXPECT_EQ(e.context_that_fits, 131072u);
    EXPECT_FALSE(e.suggestion.has_value());
  }
  // A context asked for that does not fit.
  {
    const FitEstimate e = estimate_fit(llama_on({gpu("NVIDIA GeForce RTX 4090", 24564)}, {"--max-model-len", "128k"}, 1));
    EXPECT_FALSE(e.fits);
    ASSERT_TRUE(e.suggestion.has_value());
    EXPECT_EQ(e.suggestion->max_model_len, e.context_that_fits);
    EXPECT_GT(e.per_gpu[0].need_bytes, e.per_gpu[0].budget_bytes);
  }
  // 16 GiB cards: the weights alone do not fit on one; two (TP 2, which
  // divides the 32 heads) hold them.
  {
    const FitEstimate e = estimate_fit(llama_on({gpu("Tesla V100-SXM2-16GB", 16384)}, {}, 1));
    EXPECT_FALSE(e.fits);
    ASSERT_TRUE(e.suggestion.has_value());
    EXPECT_EQ(e.suggestion->tensor_parallel, 2u);
    EXPECT_GE(e.suggestion->max_model_len, kSmallestUsefulContext);
  }
  // Two listed GPUs get TP 2 and each holds half the weights and half the
  // KV heads.
  {
    const FitEstimate one = estimate_fit(llama_on({gpu("NVIDIA GeForce RTX 4090", 24564)}, {}, 1));
    const FitEstimate two = estimate_fit(
        llama_on({gpu("NVIDIA GeForce RTX 4090", 24564, 0), gpu("NVIDIA GeForce RTX 4090", 24564, 1)}, {}, 2));
    EXPECT_EQ(two.per_gpu.size(), 2u);
    EXPECT_EQ(two.kv_bytes_per_token * 2, one.kv_bytes_per_token);
    EXPECT_GT(two.context_that_fits, one.context_that_fits);
  }
  // Memory in use elsewhere: vLLM would refuse, and the suggestion lowers
  // the share to what is free.
  {
    GpuMemory busy = gpu("NVIDIA A100-SXM4-80GB", 81920);
    busy.free_bytes = 40ull << 30;
    const FitEstimate e = estimate_fit(llama_on({busy}, {}, 1));
    EXPECT_FALSE(e.fits);
    ASSERT_TRUE(e.suggestion.has_value());
    EXPECT_EQ(e.suggestion->gpu_memory_utilization, 0.49);
    bool named = false;
    for (const std::string& note : e.notes) named = named || note.find("refuse to start") != std::string::npos;
    EXPECT_TRUE(named);
  }
  // No GPU, no weights: an answer all the same, saying so.
  {
    FitInput input = llama_on({}, {}, 0);
    input.weights_bytes.reset();
    const FitEstimate e = estimate_fit(input);
    EXPECT_FALSE(e.fits);
    EXPECT_EQ(e.notes.size(), 2u);
  }
}

TEST(FitEstimate, ReadsConfigsAndLaunchWords) {
  EXPECT_FALSE(read_model_shape("").has_value());
  EXPECT_FALSE(read_model_shape("[1]").has_value());
  EXPECT_FALSE(read_model_shape(R"({"hidden_size":4096})").has_value());
  const ModelShape custom = shape_of(
      R"({"auto_map":{"AutoConfig":"configuration_x.XConfig"},"hidden_size":64,"num_attention_heads":4,
          "num_hidden_layers":2,"sliding_window":4096,"max_position_embeddings":8192})");
  EXPECT_TRUE(custom.custom_code);
  EXPECT_TRUE(custom.windowed_layers);
  EXPECT_EQ(custom.context, 8192u);
  EXPECT_FALSE(shape_of(R"({"hidden_size":64,"num_attention_heads":4,"num_hidden_layers":2,"sliding_window":4096,
                             "use_sliding_window":false})")
                   .windowed_layers);

  std::vector<std::string> notes;
  const LaunchChoices c = read_launch_choices(
      {"--gpu-memory-utilization", "0.70", "--max-model-len", "32K", "--kv-cache-dtype", "fp8", "--max-num-seqs=3",
       "--max-num-batched-tokens", "4096", "--enforce-eager"},
      2, &notes);
  EXPECT_EQ(c.gpu_memory_utilization, 0.70);
  EXPECT_EQ(c.max_model_len, 32768u);
  EXPECT_EQ(c.kv_cache_dtype, "fp8");
  EXPECT_EQ(c.max_num_seqs, 3u);
  EXPECT_EQ(c.max_num_batched_tokens, 4096u);
  EXPECT_TRUE(c.enforce_eager);
  EXPECT_EQ(c.tensor_parallel, 2u);
  EXPECT_TRUE(notes.empty());
  const LaunchChoices bad = read_launch_choices({"--gpu-memory-utilization", "1.5", "--max-model-len", "lots", "-tp", "0"},
                                                1, &notes);
  EXPECT_EQ(bad.gpu_memory_utilization, 0.9);
  EXPECT_FALSE(bad.max_model_len.has_value());
  EXPECT_EQ(bad.tensor_parallel, 1u);
  EXPECT_EQ(notes.size(), 3u);
}

}  // namespace
}  // namespace lumivex
