// estimate_fit end to end: the real probe script through the real shell and
// the SSH test host, reading safetensors headers that the test writes as
// sparse files (the tensors' bytes are holes, so no disk is used), with the
// stand-in nvidia-smi for the GPUs (two A100 80GB cards, 1000 and 3000 MiB
// in use).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/command_table.h"
#include "support/local_nvidia_smi.h"
#include "support/ssh_host.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerId = "7c2e4f10-8a3b-4d5e-9f60-1b2c3d4e5f60";
constexpr uint64_t kMiB = 1ull << 20;

// One tensor of a checkpoint: name, dtype, shape.
struct Tensor {
  std::string name;
  std::string dtype;
  std::vector<uint64_t> shape;
};

uint64_t bytes_of(const Tensor& t) {
  uint64_t n = t.dtype == "BF16" ? 2 : 1;
  for (uint64_t d : t.shape) n *= d;
  return n;
}

// Writes a safetensors file: the 8-byte length, the header, and the data
// section as a hole. Returns the data section's size.
uint64_t write_safetensors(const std::string& path, const std::vector<Tensor>& tensors) {
  std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
  uint64_t offset = 0;
  for (const Tensor& t : tensors) {
    std::string dims;
    for (uint64_t d : t.shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
    header += ",\n  \"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" + dims + "],\"data_offsets\":[" +
              std::to_string(offset) + "," + std::to_string(offset + bytes_of(t)) + "]}";
    offset += bytes_of(t);
  }
  header += "}";
  header.append((8 - header.size() % 8) % 8, ' ');
  std::ofstream out(path, std::ios::binary);
  const uint64_t length = header.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
  out << header;
  out.close();
  fs::resize_file(path, 8 + length + offset);
  return offset;
}

// Llama-3.1-8B's tensors (BF16), layers [from, to).
std::vector<Tensor> llama_8b(int from, int to, bool ends) {
  std::vector<Tensor> t;
  if (from == 0) t.push_back({"model.embed_tokens.weight", "BF16", {128256, 4096}});
  for (int l = from; l < to; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    t.push_back({p + "input_layernorm.weight", "BF16", {4096}});
    t.push_back({p + "self_attn.q_proj.weight", "BF16", {4096, 4096}});
    t.push_back({p + "self_attn.k_proj.weight", "BF16", {1024, 4096}});
    t.push_back({p + "self_attn.v_proj.weight", "BF16", {1024, 4096}});
    t.push_back({p + "self_attn.o_proj.weight", "BF16", {4096, 4096}});
    t.push_back({p + "post_attention_layernorm.weight", "BF16", {4096}});
    t.push_back({p + "mlp.gate_proj.weight", "BF16", {14336, 4096}});
    t.push_back({p + "mlp.up_proj.weight", "BF16", {14336, 4096}});
    t.push_back({p + "mlp.down_proj.weight", "BF16", {4096, 14336}});
  }
  if (ends) {
    t.push_back({"model.norm.weight", "BF16", {4096}});
    t.push_back({"lm_head.weight", "BF16", {128256, 4096}});
  }
  return t;
}

const char* kLlamaConfig =
    R"({
  "architectures": ["LlamaForCausalLM"],
  "hidden_size": 4096,
  "intermediate_size": 14336,
  "max_position_embeddings": 131072,
  "num_attention_heads": 32,
  "num_hidden_layers": 32,
  "num_key_value_heads": 8,
  "torch_dtype": "bfloat16",
  "vocab_size": 128256
})";

class EstimateFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/lvx-fit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                               fs::perms::group_read | fs::perms::others_read);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A model folder holding `config` (when not empty).
  std::string folder(const std::string& name, const std::string& config) {
    const std::string path = root_ + "/" + name;
    fs::create_directories(path);
    if (!config.empty()) std::ofstream(path + "/config.json") << config;
    return path;
  }

  CommandResult estimate(const Server& base, const std::string& model, const std::string& args,
                         const std::string& gpus, const std::string& command = "estimate_fit",
                         std::optional<bool> trust = std::nullopt) {
    Server server = base;
    server.id = kServerId;
    server.modelsDirectory = root_;
    Settings settings;
    settings.servers = {server};
    settings.vllm.image = "vllm/vllm-openai:latest";
    settings.vllm.extraArgs = args;
    settings.vllm.gpus = gpus;
    settings.vllm.portRangeStart = 8000;
    settings.vllm.portRangeEnd = 8100;
    if (trust) settings.modelSettings.push_back({kServerId, model, std::nullopt, std::nullopt, trust});
    AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings);
    CommandTable table(state);
    register_all_commands(table);
    return table.call(command, Json::object({{"serverId", kServerId}, {"model", model}}));
  }

  std::string root_;
};

TEST_F(EstimateFitTest, ShardedCheckpointOnTwoA100sThroughSsh) {
  const std::string dir = folder("Llama 3.1 8B", kLlamaConfig);
  const uint64_t data = write_safetensors(dir + "/model-00001-of-00002.safetensors", llama_8b(0, 16, false)) +
                        write_safetensors(dir + "/model-00002-of-00002.safetensors", llama_8b(16, 32, true));
  std::ofstream(dir + "/model.safetensors.index.json")
      << R"({"metadata":{"total_size":)" << data
      << R"(},"weight_map":{"lm_head.weight":"model-00002-of-00002.safetensors",
           "model.embed_tokens.weight":"model-00001-of-00002.safetensors"}})";
  // The folder holds 15 GiB by its sizes and a few KiB on disk.
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/model-00001-of-00002.safetensors").c_str(), &info), 0);
  EXPECT_LT(info.st_blocks * 512, 1 << 20);

  const CommandResult two = estimate(testing_support::ssh_test_server(), "Llama 3.1 8B", "", "0,1");
  ASSERT_TRUE(two.has_value()) << two.error();
  const Json& e = *two;
  EXPECT_EQ(e["weightsBytes"], data);
  EXPECT_EQ(e["weightsBytes"], 16060522496ull);
  // Tensor parallel 2: four of the eight KV heads on each GPU.
  EXPECT_EQ(e["kvBytesPerToken"], 2 * 32 * 4 * 128 * 2);
  EXPECT_EQ(e["modelContext"], 131072);
  EXPECT_EQ(e["contextThatFits"], 131072);
  EXPECT_EQ(e["fits"], true);
  EXPECT_EQ(e["suggestion"], nullptr);
  ASSERT_EQ(e["perGpu"].size(), 2u) << e.dump();
  EXPECT_EQ(e["perGpu"][0]["index"], 0);
  EXPECT_EQ(e["perGpu"][0]["totalBytes"], 81920 * kMiB);
  EXPECT_EQ(e["perGpu"][0]["freeBytes"], (81920 - 1000) * kMiB);
  EXPECT_EQ(e["perGpu"][1]["freeBytes"], (81920 - 3000) * kMiB);
  EXPECT_LT(e["perGpu"][1]["needBytes"].get<uint64_t>(), e["perGpu"][1]["budgetBytes"].get<uint64_t>());
  EXPECT_EQ(e["notes"][0], "Weights from the headers of 2 safetensors files: 15.0 GiB.") << e.dump();

  // GPU 1 alone: all eight KV heads, the whole model on one card.
  const CommandResult one = estimate(testing_support::ssh_test_server(), "Llama 3.1 8B", "--kv-cache-dtype fp8", "1");
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ((*one)["kvBytesPerToken"], 2 * 32 * 8 * 128);
  ASSERT_EQ((*one)["perGpu"].size(), 1u);
  EXPECT_EQ((*one)["perGpu"][0]["index"], 1);

  // No GPU chosen: the container would get none, and the estimate says so.
  const CommandResult none = estimate(testing_support::ssh_test_server(), "Llama 3.1 8B", "", "");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ((*none)["fits"], false);
  EXPECT_EQ((*none)["perGpu"].size(), 0u);
  EXPECT_NE((*none)["notes"].dump().find("No GPU is chosen for this folder"), std::string::npos) << none->dump();
}

TEST_F(EstimateFitTest, WeightsTooLargeSayHowManyGpusWould) {
  // A 70B-sized dense model in BF16 (80 layers of Llama-3.1-70B's shapes,
  // 131 GiB): more than one A100 holds; two hold it with about 30,000 tokens
  // of context, and 2 divides the 64 heads.
  const std::string dir = folder("big", R"({"hidden_size":8192,"intermediate_size":28672,"max_position_embeddings":131072,
    "num_attention_heads":64,"num_hidden_layers":80,"num_key_value_heads":8,"vocab_size":128256})");
  std::vector<Tensor> tensors = {{"model.embed_tokens.weight", "BF16", {128256, 8192}},
                                 {"lm_head.weight", "BF16", {128256, 8192}}};
  for (int l = 0; l < 80; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    tensors.push_back({p + "self_attn.q_proj.weight", "BF16", {8192, 8192}});
    tensors.push_back({p + "self_attn.k_proj.weight", "BF16", {1024, 8192}});
    tensors.push_back({p + "self_attn.v_proj.weight", "BF16", {1024, 8192}});
    tensors.push_back({p + "self_attn.o_proj.weight", "BF16", {8192, 8192}});
    tensors.push_back({p + "mlp.gate_proj.weight", "BF16", {28672, 8192}});
    tensors.push_back({p + "mlp.up_proj.weight", "BF16", {28672, 8192}});
    tensors.push_back({p + "mlp.down_proj.weight", "BF16", {8192, 28672}});
  }
  write_safetensors(dir + "/model.safetensors", tensors);
  const CommandResult e = estimate(testing_support::ssh_test_server(), "big", "", "all");
  ASSERT_TRUE(e.has_value()) << e.error();
  // "all" adds no --tensor-parallel-size: vLLM would use one GPU.
  EXPECT_EQ((*e)["fits"], false) << e->dump();
  ASSERT_TRUE((*e)["suggestion"].is_object()) << e->dump();
  EXPECT_EQ((*e)["suggestion"]["tensorParallelSize"], 2);
  EXPECT_NE((*e)["notes"].dump().find("The weights do not fit on 1 GPU; they would on 2 like GPU 0"),
            std::string::npos) << e->dump();
  const CommandResult two = estimate(testing_support::ssh_test_server(), "big", "", "0,1");
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ((*two)["fits"], true) << two->dump();
  EXPECT_EQ((*two)["suggestion"]["tensorParallelSize"], 2);
  EXPECT_EQ((*two)["suggestion"]["maxModelLen"], (*e)["suggestion"]["maxModelLen"]);
  EXPECT_EQ((*two)["suggestion"]["maxModelLen"], (*two)["contextThatFits"]);
  EXPECT_GT((*two)["contextThatFits"].get<uint64_t>(), 20000u);
  EXPECT_LT((*two)["contextThatFits"].get<uint64_t>(), 40000u);
}

TEST_F(EstimateFitTest, FoldersThatCannotBeMeasuredFully) {
  const Server ssh = testing_support::ssh_test_server();
  // A header that is not JSON: that file counts by its size.
  const std::string dir = folder("broken", kLlamaConfig);
  {
    std::ofstream out(dir + "/model.safetensors", std::ios::binary);
    out.write("\x10\0\0\0\0\0\0\0", 8);
    out << "not json at all!";
  }
  fs::resize_file(dir + "/model.safetensors", 8 + 16 + 1000);
  // A header that says it is longer than the file.
  {
    std::ofstream out(dir + "/short.safetensors", std::ios::binary);
    out.write("\xff\xff\0\0\0\0\0\0", 8);
  }
  const CommandResult broken = estimate(ssh, "broken", "", "0");
  ASSERT_TRUE(broken.has_value()) << broken.error();
  EXPECT_EQ((*broken)["weightsBytes"], 1000);
  EXPECT_NE((*broken)["notes"].dump().find("2 safetensors files counted by size"), std::string::npos) << broken->dump();

  // No safetensors: the .bin files' sizes.
  const std::string bins = folder("bins", kLlamaConfig);
  {
    std::ofstream(bins + "/pytorch_model.bin") << "x";
  }
  fs::resize_file(bins + "/pytorch_model.bin", 5 * kMiB);
  const CommandResult from_sizes = estimate(ssh, "bins", "", "0");
  ASSERT_TRUE(from_sizes.has_value()) << from_sizes.error();
  EXPECT_EQ((*from_sizes)["weightsBytes"], 5 * kMiB);
  EXPECT_EQ((*from_sizes)["notes"][0], "No safetensors files: weights from the sizes of 1 file (0.0 GiB).");

  // Errors a reader can act on.
  folder("no-config", "");
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"missing", "Model folder not found: missing"},
      {"no-config", "no-config has no readable config.json, so its size cannot be estimated."},
      {"../etc", "Please select a model first."},
  };
  for (const auto& [model, why] : refusals) {
    const CommandResult r = estimate(ssh, model, "", "0");
    ASSERT_FALSE(r.has_value()) << model;
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
  const CommandResult bad_args = estimate(ssh, "bins", "--x 'open", "0");
  ASSERT_FALSE(bad_args.has_value());
  EXPECT_NE(bad_args.error().find("The launch arguments cannot be read"), std::string::npos);
}

TEST_F(EstimateFitTest, PlanSizesTheContextWhenNothingSetsIt) {
  const Server ssh = testing_support::ssh_test_server();
  const std::string dir = folder("Llama 3.1 8B", std::string(kLlamaConfig).replace(1, 0, "\"auto_map\":{},"));
  write_safetensors(dir + "/model.safetensors", llama_8b(0, 32, true));

  // Nothing sets --max-model-len: the plan passes what fits on one A100 with
  // 30 % of it, which is less than the model's 131,072 tokens.
  const CommandResult sized = estimate(ssh, "Llama 3.1 8B", "--gpu-memory-utilization 0.30", "0", "plan_model");
  ASSERT_TRUE(sized.has_value()) << sized.error();
  ASSERT_TRUE((*sized)["maxModelLen"].is_number()) << sized->dump();
  const uint64_t context = (*sized)["maxModelLen"].get<uint64_t>();
  EXPECT_GT(context, 8192u);
  EXPECT_LT(context, 131072u);
  EXPECT_NE((*sized)["command"].get<std::string>().find("'--max-model-len' '" + std::to_string(context) + "'"),
            std::string::npos) << sized->dump();
  EXPECT_NE((*sized)["contextNote"].get<std::string>().find("the context that fits"), std::string::npos);
  const CommandResult fit = estimate(ssh, "Llama 3.1 8B", "--gpu-memory-utilization 0.30", "0");
  EXPECT_EQ((*fit)["contextThatFits"], context);
  // Custom code is named, and not run unless the folder's settings allow it.
  EXPECT_NE((*sized)["warnings"].dump().find("auto_map"), std::string::npos) << sized->dump();
  EXPECT_EQ((*sized)["command"].get<std::string>().find("trust-remote-code"), std::string::npos);
  const CommandResult trusted =
      estimate(ssh, "Llama 3.1 8B", "--gpu-memory-utilization 0.30", "0", "plan_model", true);
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_NE((*trusted)["command"].get<std::string>().find("'--trust-remote-code'"), std::string::npos);

  // The arguments' own context is kept as it is.
  const CommandResult own = estimate(ssh, "Llama 3.1 8B", "--max-model-len 4096", "0", "plan_model");
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ((*own)["maxModelLen"], 4096);
  EXPECT_EQ((*own)["contextNote"], "--max-model-len 4096: set by the launch arguments.");

  // Weights that do not fit: the plan still stands, with the advice.
  const CommandResult tight = estimate(ssh, "Llama 3.1 8B", "--gpu-memory-utilization 0.15", "0", "plan_model");
  ASSERT_TRUE(tight.has_value()) << tight.error();
  EXPECT_EQ((*tight)["maxModelLen"], nullptr);
  EXPECT_NE((*tight)["warnings"].dump().find("they would on 2 like GPU 0"), std::string::npos) << tight->dump();

  // A folder whose size cannot be read: planned as before, saying so.
  folder("bare", "");
  const CommandResult bare = estimate(ssh, "bare", "", "0", "plan_model");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ((*bare)["maxModelLen"], nullptr);
  EXPECT_NE((*bare)["warnings"].dump().find("The context was not sized for the GPUs"), std::string::npos);
}

TEST_F(EstimateFitTest, LocalServerWithoutGpusStillAnswers) {
  const std::string dir = folder("local", kLlamaConfig);
  write_safetensors(dir + "/model.safetensors", llama_8b(0, 32, true));
  testing_support::LocalNvidiaSmi smi("driver-failure");
  const CommandResult e = estimate(Server{"", "This Computer", "local", "", 22, "", "", ""}, "local", "", "all");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ((*e)["fits"], false);
  EXPECT_EQ((*e)["perGpu"].size(), 0u);
  EXPECT_NE((*e)["notes"].dump().find("The GPUs could not be read"), std::string::npos) << e->dump();
}

}  // namespace
}  // namespace lumivex
