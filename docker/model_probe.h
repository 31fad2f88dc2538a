// What a fit estimate reads from a model folder on a server, in one run with
// bounded reads: the start of config.json and of
// model.safetensors.index.json, and for each *.safetensors file its size and
// its header (the 8-byte length, then that many bytes of JSON), never the
// tensors; for a folder without safetensors files, the sizes of its *.bin,
// *.pt, *.pth and *.gguf files. Also the weights' size worked out from what
// was read.
//
// Pure functions of their input (the script is text); safe from any thread.
// The parser takes output of any length and content: the server's files are
// outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumivex {

// Limits of one probe: files looked at, bytes of one header, bytes of all
// headers sent back, bytes of config.json and of the index.
inline constexpr int kProbeMaxFiles = 1000;
inline constexpr uint64_t kProbeMaxHeaderBytes = 16ull << 20;
inline constexpr uint64_t kProbeHeaderBudget = 16ull << 20;
inline constexpr uint64_t kProbeConfigBytes = 1ull << 20;
inline constexpr uint64_t kProbeIndexBytes = 4ull << 20;

// The time limit of one probe run, in seconds.
inline constexpr uint64_t kModelProbeLimitSeconds = 60;

// The probe script for folder `model` of the models directory `dir_word`
// (a shell_dir word). It prints, each on lines of its own:
//   __LVX_NOFOLDER__                  the folder does not exist (nothing else)
//   __LVX_CONFIG__ / __LVX_INDEX__    then the file's first bytes on one line
//                                     (line breaks removed: JSON keeps its
//                                     meaning without them)
//   __LVX_ST__ SIZE LENGTH NAME       a safetensors file and its header
//                                     length, then its header on one line
//   __LVX_STSIZE__ SIZE LENGTH NAME   the same without the header (over the
//                                     limits, or a file shorter than it says)
//   __LVX_FILE__ SIZE NAME            another weight file (only when the folder
//                                     holds no safetensors file)
//   __LVX_MORE__                      more files than the probe looks at
// Names holding a line break are left out.
std::string model_probe_script(const std::string& dir_word, const std::string& model);

struct ProbedFile {
  std::string name;
  uint64_t size = 0;
  std::optional<uint64_t> header_length;  // safetensors files
  std::optional<std::string> header;      // when it was sent
};

struct ModelProbe {
  bool folder_found = false;
  std::optional<std::string> config;  // config.json's text (its first MiB)
  std::optional<std::string> index;   // model.safetensors.index.json's text
  std::vector<ProbedFile> safetensors;
  std::vector<ProbedFile> other_weights;
  bool more_files = false;
};

ModelProbe parse_model_probe(const std::string& output);

// The weights' size in bytes from the headers (each tensor's span); a header
// that could not be read counts as its file's size less the header; without
// safetensors files, the other weight files' sizes. `notes` says how, and
// names missing shards of the index. Nothing when the folder holds no weights.
std::optional<uint64_t> probed_weights(const ModelProbe& probe, std::vector<std::string>& notes);

}  // namespace lumivex
