// How a vLLM container's command line is made from the launch settings of one
// model folder, and the checks a start makes before anything is created: the
// user's argument text read as words (never as shell), the GPU selection in
// Docker's syntax, the folder's own context length against --max-model-len,
// and whether the image is already on the server. Also the image pull's
// progress as read from `docker pull`'s output.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "settings/settings.h"

namespace lumivex {

// The GPU selection as Docker options. `gpus` (trimmed) is empty for no GPU
// option; a list of GPU indices or GPU UUIDs ("0,1", "0, 1", "device=0,1",
// "\"device=GPU-…\"") becomes --gpus '"device=0,1"' (the inner quotes keep
// Docker from reading the comma as its own separator); any other value
// ("all", "count=2") is passed to --gpus as written. Note that a single
// number names one GPU by its index, not a count of GPUs.
struct GpuChoice {
  std::string docker_options;  // " --gpus …" (shell words, leading blank) or ""
  int count = 0;               // GPUs named one by one; 0 when not known ("all", or none)
};
GpuChoice gpu_choice(const std::string& gpus);

// The value of the last --max-model-len (or --max-model-len=N) among
// `words`, when it reads as a number ("8192", "32k" = 32000, "32K" = 32768,
// likewise m/M and g/G); nothing otherwise.
std::optional<uint64_t> requested_max_model_len(const std::vector<std::string>& words);

// The value of the last occurrence among `words` of any option in `names`
// ("--x N" or "--x=N"; an option that ends the words has the value "").
std::optional<std::string> launch_option_value(const std::vector<std::string>& words,
                                               const std::vector<std::string>& names);

// Whether `words` hold the flag `name` (alone or as "--name=…").
bool launch_flag_set(const std::vector<std::string>& words, const std::string& name);

// A count as vLLM reads --max-model-len and the like: "8192", "32k" = 32000,
// "32K" = 32768, likewise m/M and g/G; nothing otherwise.
std::optional<uint64_t> launch_size_number(const std::string& text);

// Whether `words` set vLLM's tensor parallel size themselves.
bool sets_tensor_parallel_size(const std::vector<std::string>& words);

// The context length a model's config.json gives: max_position_embeddings,
// else max_sequence_length, looked up at the top level and then inside
// text_config; nothing when the text is not JSON or holds neither as a
// positive integer.
std::optional<uint64_t> model_context_length(const std::string& config_json);

// The label that names an argument text in errors: "Extra vLLM arguments"
// for the global one, "Arguments for {model}" for a folder's own.
inline constexpr const char* kGlobalArgsLabel = "Extra vLLM arguments";
std::string model_args_label(const std::string& model);

// Success, or "{label}: {why}" for the first argument text (the global one,
// then each folder's own) that cannot be read as words: InvalidField with the
// text's JSON Pointer in the record ("/vllm/extraArgs",
// "/modelSettings/2/extraArgs").
Status check_launch_arguments(const Settings& settings);

// What a start needs besides the settings: names, port and labels.
struct LaunchRequest {
  std::string dir_word;    // shell_dir word of the models directory
  std::string name;        // container name
  uint16_t port = 0;       // host port published to container port 8000
  std::string model;       // folder name
  VllmSettings vllm;       // the launch settings that apply to this folder
  std::string args_label;  // names the argument text in errors: "Extra vLLM arguments" or the folder's label
  bool trust_remote_code = false;          // the folder's own choice: add --trust-remote-code
  std::optional<uint64_t> max_model_len;   // a context sized for the GPUs: add --max-model-len
  std::string access = "open";  // "key", "local" or "open" (see ModelLaunchSettings::access)
};

// The label that records a new container's access ("key" or "local");
// containers without it (those of earlier versions, and "open" ones) are open.
inline constexpr const char* kAccessLabel = "org.lumivex.access";

// The access a container's label value names: "key", "local", else "open".
std::string access_of_label(const std::string& label);

// The `docker create` command line of a new container and the warnings about
// it a reader should see before starting it.
struct CreateCommand {
  std::string command;  // one shell command line; exactly what a start runs
  std::vector<std::string> warnings;
  std::vector<std::string> words;  // the argument words after --model /model
};

// Builds the `docker create` command line: the folder mounted at /model,
// container port 8000 published on `port` (on the server's 127.0.0.1 only for
// access "local"; with the access label for "key" and "local"), the GPU options, --ipc=host and a
// tensor parallel size equal to the GPU count when more than one GPU is named
// (unless the arguments set the size), --ipc=host also when the arguments ask
// for more than one tensor- or pipeline-parallel worker (the workers share
// memory through /dev/shm, which Docker limits to 64 MiB), --trust-remote-code
// and --max-model-len from the request when the arguments do not hold them,
// every argument word shell-quoted, and the folder name as served model name.
// For access "key" the line first writes its standard input (the line
// "VLLM_API_KEY=…") to a file only its user can read, hands it to docker as
// --env-file and removes it when docker is done, so the key never appears on
// a command line; run it with that input (Runner::run_with_input). Error
// "{args_label}: {why}" when the argument text cannot be read as words.
Result<CreateCommand> container_create_command(const LaunchRequest& request);

// `words` with the vLLM option `name` set to `value`, or with the flag `name`
// when `value` is empty: its earlier occurrences ("--x N", "--x=N", the
// spelling with underscores, and -tp for --tensor-parallel-size) are
// dropped and the option is added at the end.
std::vector<std::string> with_option(const std::vector<std::string>& words, const std::string& name,
                                     const std::string& value);

// The words as one argument text that split_shell_words reads back to the
// same words: plain words as they are, others single-quoted.
std::string join_shell_words(const std::vector<std::string>& words);

// Checks a start makes before it creates anything, in one script: prints
// __LVX_FOLDER__ when the folder exists, __LVX_IMAGE__ when Docker has the
// image, then __LVX_CONFIG__ followed by the first MiB of the folder's
// config.json when it is readable. Limit 30 seconds.
std::string launch_check_script(const std::string& dir_word, const std::string& model, const std::string& image);

struct LaunchCheck {
  bool folder_found = false;
  bool image_present = false;
  std::optional<uint64_t> context;  // from config.json, when it gives one
  bool custom_code = false;         // config.json names code of the folder (auto_map)
};
LaunchCheck parse_launch_check(const std::string& output);

// The refusal a start answers when the folder's context is shorter than the
// requested --max-model-len, or nothing when it fits or either is unknown.
std::optional<std::string> context_refusal(std::optional<uint64_t> requested, std::optional<uint64_t> context);

// Pulls `image` on the server; under a pseudo-terminal when `script` is
// there, so that Docker prints its per-layer byte counts.
std::string image_pull_script(const std::string& image);

// How far a pull has come, read from the pull's output as it arrives.
struct PullProgress {
  std::string image;
  int layers_total = 0;
  int layers_done = 0;
  uint64_t bytes_done = 0;   // downloaded bytes of the layers whose size is known
  uint64_t bytes_total = 0;  // summed size of the layers whose size is known
  std::string last_line;     // Docker's latest status line, cleaned
};

// Reads `docker pull` output (with or without terminal control sequences)
// chunk by chunk; chunks may split lines anywhere.
class PullProgressReader {
 public:
  explicit PullProgressReader(std::string image) { progress_.image = std::move(image); }
  void feed(const std::string& chunk);
  const PullProgress& progress() const { return progress_; }

 private:
  struct Layer {
    bool done = false;
    uint64_t current = 0;
    uint64_t total = 0;
  };
  void line(const std::string& text);
  void recount();

  std::string pending_;
  bool in_escape_ = false;
  std::map<std::string, Layer> layers_;
  PullProgress progress_;
};

// Docker's own text from a pull's output: control sequences and carriage
// returns removed, progress-bar lines dropped, trimmed, at most 2000 bytes.
std::string clean_pull_output(const std::string& output);

}  // namespace lumivex
