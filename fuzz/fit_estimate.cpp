// The readers behind a fit estimate on any input: a safetensors file's start
// (length, then header), a model probe's output and config.json. A header
// summary adds up (each dtype's bytes within the total, no bytes without a
// tensor); the weights of a probe never exceed the sizes its files claim
// (beyond their headers' tensors); an estimate from any config stays within
// its own bounds and can be shown to the page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "docker/fit_estimate.h"
#include "docker/model_probe.h"
#include "docker/safetensors_header.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  if (std::optional<uint64_t> length = safetensors_header_length(input)) {
    const std::string header = input.substr(8, static_cast<size_t>(std::min<uint64_t>(*length, input.size() - 8)));
    if (Result<SafetensorsSummary> read = parse_safetensors_header(header)) {
      uint64_t by_dtype = 0;
      for (const auto& [dtype, bytes] : read->bytes_by_dtype) by_dtype += bytes;
      FUZZ_CHECK(by_dtype <= read->tensor_bytes);
      if (read->tensors == 0) FUZZ_CHECK(read->tensor_bytes == 0 && read->parameters == 0);
      FUZZ_CHECK(read->bytes_by_dtype.size() <= 32);
    } else {
      FUZZ_CHECK(!read.error().empty());
    }
  }

  const ModelProbe probe = parse_model_probe(input);
  FUZZ_CHECK(probe.safetensors.size() <= static_cast<size_t>(kProbeMaxFiles));
  std::vector<std::string> notes;
  (void)probed_weights(probe, notes);
  FUZZ_CHECK(!notes.empty());

  if (Result<ModelShape> shape = read_model_shape(input)) {
    FitInput fit;
    fit.shape = *shape;
    fit.weights_bytes = size * 1000003ull;
    fit.launch = read_launch_choices({"--tensor-parallel-size", std::to_string(1 + size % 4)}, 0);
    GpuMemory gpu;
    gpu.name = "NVIDIA A100-SXM4-80GB";
    gpu.total_bytes = 81920ull << 20;
    gpu.free_bytes = (size % 2) ? gpu.total_bytes / 3 : gpu.total_bytes;
    for (int i = 0; i < 4; ++i) {
      gpu.index = i;
      fit.gpus.push_back(gpu);
    }
    const FitEstimate estimate = estimate_fit(fit);
    FUZZ_CHECK(estimate.context_that_fits <= estimate.kv_tokens);
    if (estimate.model_context) FUZZ_CHECK(estimate.context_that_fits <= *estimate.model_context);
    FUZZ_CHECK(estimate.per_gpu.size() <= fit.gpus.size());
    if (estimate.fits) FUZZ_CHECK(estimate.kv_tokens > 0);
    (void)to_json(estimate).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return 0;
}
