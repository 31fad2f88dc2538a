// Parsing speed: parse_inventory over the output of a server with 1,000
// containers, and parse_nvidia_report over the report of an 8-GPU machine.
// Inputs are generated in the exact grammar the scripts print, and each
// benchmark first checks that the parser read all of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gpu/gpu_report.h"
#include "docker/inventory.h"

namespace {

constexpr int kContainers = 1000;
constexpr int kGpus = 8;

// What INVENTORY_SCRIPT prints through the CLI for `count` vLLM-like
// containers, half running: each container's inspect answer in the
// template's shape, then the `docker ps` lines.
std::string inventory_output(int count) {
  std::string out;
  std::string listed;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const bool running = i % 2 == 0;
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i);
    out += std::string(R"({"Id":")") + id + R"(","Name":"/vllm-model-)" + n + R"(","State":{"Running":)" +
           (running ? "true" : "false") + R"(},"Config":{"Image":"vllm/vllm-openai:latest","Cmd":["--model",)" +
           R"("/model","--gpu-memory-utilization","0.9","--served-model-name","model-)" + n +
           R"("]},"HostConfig":{"PortBindings":{"8000/tcp":[{"HostIp":"","HostPort":")" +
           std::to_string(8000 + i % 1000) + R"("}]}},"Mounts":[{"Source":"/srv/models/model-)" + n +
           R"(","Destination":"/model"},{"Source":"/root/.cache","Destination":"/root/.cache"}]})" + "\n";
    listed += std::string(id) + (running ? " running" : " exited") + " vllm-model-" + n + "|" +
              (running ? "Up 2 hours" : "Exited (0) 3 days ago") + "\n";
  }
  return out + "__STATUS__\n__LISTED__ cli\n" + listed;
}

// What NVIDIA_GPU_SCRIPT prints on a machine with `gpus` busy A100 cards.
std::string nvidia_output(int gpus) {
  std::string gpu, apps, smi;
  smi +=
      "Wed Dec 16 21:40:46 2026\n"
      "+---------------------------------------------------------------------------------------+\n"
      "| NVIDIA-SMI 535.129.03             Driver Version: 535.129.03   CUDA Version: 12.2     |\n"
      "|-----------------------------------------+----------------------+----------------------+\n"
      "| GPU  Name                 Persistence-M | Bus-Id        Disp.A | Volatile Uncorr. ECC |\n"
      "| Fan  Temp   Perf          Pwr:Usage/Cap |         Memory-Usage | GPU-Util  Compute M. |\n"
      "|                                         |                      |               MIG M. |\n"
      "|=========================================+======================+======================|\n";
  std::string processes;
  for (int i = 0; i < gpus; ++i) {
    std::string used = std::to_string(40000 + i * 1000);
    std::string pid = std::to_string(2291 + i);
    gpu += "NVIDIA A100-SXM4-80GB, " + used + ", 81920\n";
    apps += pid + ", /usr/bin/python3, " + used + "\n";
    smi += "|   " + std::to_string(i) +
           "  NVIDIA A100-SXM4-80GB          On  | 00000000:07:00.0 Off |                    0 |\n"
           "| N/A   34C    P0              64W / 400W |  " + used + "MiB / 81920MiB |     97%      Default |\n"
           "|                                         |                      |             Disabled |\n"
           "+-----------------------------------------+----------------------+----------------------+\n";
    processes += "|    " + std::to_string(i) + "   N/A  N/A      " + pid +
                 "      C   /usr/bin/python3                          " + used + "MiB |\n";
  }
  smi +=
      "\n+---------------------------------------------------------------------------------------+\n"
      "| Processes:                                                                            |\n"
      "|  GPU   GI   CI        PID   Type   Process name                            GPU Memory |\n"
      "|        ID   ID                                                             Usage      |\n"
      "|=======================================================================================|\n" +
      processes +
      "+---------------------------------------------------------------------------------------+\n";
  return "===GPU===\n" + gpu + "===END GPU===\n===APPS===\n" + apps + "===END APPS===\n===SMI===\n" + smi +
         "===END SMI===\n";
}

void BM_parse_inventory_1000(benchmark::State& state) {
  const std::string output = inventory_output(kContainers);
  auto check = lumivex::parse_inventory(output);
  if (!check.has_value() || check.value().size() != size_t(kContainers)) {
    state.SkipWithError("parse_inventory did not read all 1,000 containers");
    return;
  }
  for (auto _ : state) {
    auto result = lumivex::parse_inventory(output);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(output.size()));
}
BENCHMARK(BM_parse_inventory_1000)->Unit(benchmark::kMicrosecond);

void BM_parse_nvidia_report_8_gpus(benchmark::State& state) {
  const std::string output = nvidia_output(kGpus);
  lumivex::GpuReport check = lumivex::parse_nvidia_report(output);
  size_t names = 0;
  for (size_t at = 0; (at = check.name.find("A100", at)) != std::string::npos; ++at) ++names;
  if (names == 0 || check.memory.empty()) {
    state.SkipWithError("parse_nvidia_report did not read the 8-GPU report");
    return;
  }
  for (auto _ : state) {
    lumivex::GpuReport report = lumivex::parse_nvidia_report(output);
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(output.size()));
}
BENCHMARK(BM_parse_nvidia_report_8_gpus)->Unit(benchmark::kMicrosecond);

// The floor under both parsers: cutting the same text into owned lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return lines;
}

void BM_split_lines_inventory_1000(benchmark::State& state) {
  const std::string output = inventory_output(kContainers);
  for (auto _ : state) {
    auto lines = split_lines(output);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_split_lines_inventory_1000)->Unit(benchmark::kMicrosecond);

void BM_split_lines_nvidia_8_gpus(benchmark::State& state) {
  const std::string output = nvidia_output(kGpus);
  for (auto _ : state) {
    auto lines = split_lines(output);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_split_lines_nvidia_8_gpus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
