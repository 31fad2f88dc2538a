/*
 * Turns a model folder's launch settings into one `docker create` shell line, and builds and reads
 * the scripts that check a start and pull an image. The argument text is split into words.
 * --trust-remote-code, --max-model-len and --tensor-parallel-size are appended only when the words
 * lack them. The GPU text becomes Docker options, and every word is shell-quoted after --model
 * /model. The check script prints markers that parse_launch_check finds ahead of the config text.
 * PullProgressReader keeps a partial line and an escape flag between feed calls, plus a layer map
 * that recount sums after every line.
 */
#include "docker/launch_plan.h"

#include <regex>

#include "base/json.h"
#include "base/text.h"
#include "exec/quoting.h"
#include "exec/shell_words.h"

namespace lumivex {

namespace {

// The comma-separated items of a device list, each an index or a GPU/MIG
// UUID; nothing when any item is something else.
std::optional<std::vector<std::string>> device_list(const std::string& text) {
  // An item is digits (an index) or GPU-/MIG- followed by letters, digits, '/' or '-'. An empty
  // item, as in "0,,1" or after a trailing comma, fails the pattern, and then the whole text is
  // not a list.
  static const std::regex item_pattern("^([0-9]+|(GPU|MIG)-[0-9A-Za-z/-]+)$");
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // Takes the text up to the next comma, or the rest for the last item, with blanks trimmed, so
    // "0, 2 ,3" gives "0", "2", "3".
    const std::string item = trim_whitespace(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!std::regex_match(item, item_pattern)) return std::nullopt;
    bool repeated = false;
    // A repeated item is kept once, at its first place: "1,0,1" gives "1", "0".
    for (const std::string& seen : items) repeated = repeated || seen == item;
    if (!repeated) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// A whole number with an optional size suffix as vLLM reads --max-model-len.
std::optional<uint64_t> human_number(const std::string& text) {
  // Group 1 is the number, group 2 its fraction (matched only when there is a '.'), and group 3
  // the suffix. Lowercase suffixes are powers of 1000, uppercase ones powers of 1024.
  static const std::regex pattern("^([0-9]+(\\.[0-9]+)?)([kKmMgG]?)$");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return std::nullopt;
  const std::string suffix = match[3].str();
  double factor = 1;
  if (suffix == "k") factor = 1e3;
  if (suffix == "K") factor = 1024.0;
  if (suffix == "m") factor = 1e6;
  if (suffix == "M") factor = 1024.0 * 1024.0;
  if (suffix == "g") factor = 1e9;
  if (suffix == "G") factor = 1024.0 * 1024.0 * 1024.0;
  // A fraction counts only with a suffix: "1.5" is refused, while "1.5m" gives 1500000.
  if (match[2].matched && suffix.empty()) return std::nullopt;
  // "32k" gives 32 * 1e3 = 32000 and "32K" gives 32 * 1024 = 32768. The cast below drops any
  // fraction left, so "1.0005k" gives 1000.
  const double value = std::stod(match[1].str()) * factor;
  // Keeps the value inside uint64_t's range before the cast.
  if (value > 1e18) return std::nullopt;
  return static_cast<uint64_t>(value);
}

// The value of the last occurrence of any of `names` ("--x N" or "--x=N").
std::optional<std::string> option_value(const std::vector<std::string>& words,
                                        const std::vector<std::string>& names) {
  std::optional<std::string> value;
  // Every word is checked against every name and a later match overwrites, so the last occurrence
  // wins: "--max-model-len=4096 --max-model-len 192000" gives "192000". The word after a bare name
  // is taken even when it starts with '-'.
  for (size_t i = 0; i < words.size(); ++i) {
    for (const std::string& name : names) {
      if (words[i] == name) {
        value = i + 1 < words.size() ? words[i + 1] : std::string();
      } else if (words[i].rfind(name + "=", 0) == 0) {
        value = words[i].substr(name.size() + 1);
      }
    }
  }
  return value;
}

// The long spelling comes first; option_names compares against it and adds the short one.
const std::vector<std::string> kTensorParallelNames = {"--tensor-parallel-size", "-tp"};
const std::vector<std::string> kPipelineParallelNames = {"--pipeline-parallel-size", "-pp"};

// The spellings of one vLLM option: as given, with underscores, and the
// short form of the parallel sizes.
std::vector<std::string> option_names(const std::string& name) {
  std::vector<std::string> names = {name};
  std::string underscored = name;
  // Starts past the two leading dashes, so "--max-model-len" also gets "--max_model_len". A name
  // with no inner dash, like "-tp", gets no second spelling.
  for (size_t i = 2; i < underscored.size(); ++i) {
    if (underscored[i] == '-') underscored[i] = '_';
  }
  if (underscored != name) names.push_back(underscored);
  if (name == kTensorParallelNames[0]) names.push_back(kTensorParallelNames[1]);
  if (name == kPipelineParallelNames[0]) names.push_back(kPipelineParallelNames[1]);
  return names;
}

std::optional<uint64_t> positive_integer(const Json& value) {
  if (value.is_number_unsigned() && value.get<uint64_t>() > 0) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() > 0) return uint64_t(value.get<int64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= 1 && d < 1e18 && d == static_cast<double>(static_cast<uint64_t>(d))) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// max_position_embeddings is tried first. When it is missing or not a positive integer,
// max_sequence_length is tried, so {0, 77} gives 77. A non-object, such as a null text_config,
// gives nothing.
std::optional<uint64_t> context_of(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : {"max_position_embeddings", "max_sequence_length"}) {
    if (auto it = object.find(key); it != object.end()) {
      if (auto n = positive_integer(*it)) return n;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> launch_option_value(const std::vector<std::string>& words,
                                               const std::vector<std::string>& names) {
  return option_value(words, names);
}

// Matches the word itself or "name=…", not a longer word that only starts with the name.
bool launch_flag_set(const std::vector<std::string>& words, const std::string& name) {
  for (const std::string& word : words) {
    if (word == name || word.rfind(name + "=", 0) == 0) return true;
  }
  return false;
}

std::optional<uint64_t> launch_size_number(const std::string& text) { return human_number(text); }

// An empty or blank text gives no options and count 0. Otherwise one pair of outer double quotes
// and a leading "device=" are taken off, and the rest is read as a device list.
GpuChoice gpu_choice(const std::string& gpus) {
  GpuChoice choice;
  const std::string trimmed = trim_whitespace(gpus);
  if (trimmed.empty()) return choice;
  std::string list = trimmed;
  if (list.size() >= 2 && list.front() == '"' && list.back() == '"') list = list.substr(1, list.size() - 2);
  if (list.rfind("device=", 0) == 0) list = list.substr(7);
  if (std::optional<std::vector<std::string>> devices = device_list(list)) {
    std::string joined;
    // Rebuilt from the distinct items, so "device=1,0,1" comes out as "1,0". shell_quote then
    // wraps "\"device=1,0\"" so that Docker receives the inner quotes.
    for (const std::string& item : *devices) joined += (joined.empty() ? "" : ",") + item;
    choice.docker_options = " --gpus " + shell_quote("\"device=" + joined + "\"");
    choice.count = static_cast<int>(devices->size());
    return choice;
  }
  // Any other text, such as "all", "count=2" or "0;rm -rf /", goes to --gpus quoted as written.
  // Count stays 0, so no parallel size is derived from it.
  choice.docker_options = " --gpus " + shell_quote(trimmed);
  return choice;
}

// A value that is not a number ("auto", "-1"), or an option that ends the words and so has "" as
// its value, gives nothing.
std::optional<uint64_t> requested_max_model_len(const std::vector<std::string>& words) {
  std::optional<std::string> value = option_value(words, {"--max-model-len"});
  if (!value) return std::nullopt;
  return human_number(*value);
}

bool sets_tensor_parallel_size(const std::vector<std::string>& words) {
  return option_value(words, kTensorParallelNames).has_value();
}

std::optional<uint64_t> model_context_length(const std::string& config_json) {
  // With exceptions off, bad or cut-short text yields a discarded value instead of throwing. An
  // empty text or a top-level array also gives nothing.
  const Json config = Json::parse(config_json, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  if (auto n = context_of(config)) return n;
  // text_config is consulted only when the top level gives neither key, so a top-level 1024 wins
  // over a nested 131072.
  if (auto it = config.find("text_config"); it != config.end()) return context_of(*it);
  return std::nullopt;
}

std::string model_args_label(const std::string& model) { return "Arguments for " + model; }

// The global text is read first, then each folder's own text in order. Folders with no text of
// their own are skipped, and the first text that fails stops the check, with its index in the
// pointer.
Status check_launch_arguments(const Settings& settings) {
  if (auto words = split_shell_words(settings.vllm.extraArgs); !words) {
    return fail(ErrorCode::InvalidField, std::string(kGlobalArgsLabel) + ": " + words.error(), "/vllm/extraArgs");
  }
  for (size_t i = 0; i < settings.modelSettings.size(); ++i) {
    const ModelLaunchSettings& entry = settings.modelSettings[i];
    if (!entry.extraArgs) continue;
    if (auto words = split_shell_words(*entry.extraArgs); !words) {
      return fail(ErrorCode::InvalidField, model_args_label(entry.model) + ": " + words.error(),
                  "/modelSettings/" + std::to_string(i) + "/extraArgs");
    }
  }
  return ok_status();
}

Result<CreateCommand> container_create_command(const LaunchRequest& request) {
  Result<std::vector<std::string>> words = split_shell_words(request.vllm.extraArgs);
  // The reader's error is prefixed with the request's label, e.g. "Extra vLLM arguments: …".
  if (!words) return fail(request.args_label + ": " + words.error());
  CreateCommand out;
  out.words = *words;
  if (request.trust_remote_code && !launch_flag_set(out.words, "--trust-remote-code")) {
    out.words.push_back("--trust-remote-code");
  }
  // When the words hold --max-model-len in any form, even with a value that is not a number such
  // as "auto", they keep it as written and the request's size is not added. "--max-model-len=4k"
  // stays one word.
  if (request.max_model_len && !requested_max_model_len(out.words) &&
      !option_value(out.words, {"--max-model-len"})) {
    out.words.push_back("--max-model-len");
    out.words.push_back(std::to_string(*request.max_model_len));
  }

  const GpuChoice gpus = gpu_choice(request.vllm.gpus);
  std::string options = gpus.docker_options;
  // Parallel workers share memory through /dev/shm, which Docker limits to
  // 64 MiB by default.
  auto several = [&](const std::vector<std::string>& names) {
    // A size counts only as 1 to 6 digits, which keeps stoi from throwing or overflowing. "-pp=10"
    // gives 10 and so true; "1" or "auto" give false.
    const std::optional<std::string> size = option_value(out.words, names);
    if (!size || size->empty() || size->size() > 6 || size->find_first_not_of("0123456789") != std::string::npos)
      return false;
    return std::stoi(*size) > 1;
  };
  // Example: "--tensor-parallel-size 2" with gpus "all" adds --ipc=host even though count is 0.
  if (gpus.count > 1 || several(kTensorParallelNames) || several(kPipelineParallelNames)) options += " --ipc=host";
  if (gpus.count > 1) {
    // With several GPUs named, the size is appended when the words lack it. When the words set it,
    // their value stays and a warning is raised if its text differs from the count: "1" with two
    // GPUs warns, "-tp=4" with four does not.
    if (!sets_tensor_parallel_size(out.words)) {
      out.words.push_back("--tensor-parallel-size");
      out.words.push_back(std::to_string(gpus.count));
    } else if (std::optional<std::string> size = option_value(out.words, kTensorParallelNames);
               size && *size != std::to_string(gpus.count)) {
      out.warnings.push_back("The arguments set --tensor-parallel-size " + *size + " while " +
                             std::to_string(gpus.count) + " GPUs are chosen.");
    }
  }

  std::string args;
  // Each word is quoted and led by a blank, so the words follow "--model /model" directly.
  for (const std::string& word : out.words) args += " " + shell_quote(word);
  const std::string quoted_model = shell_quote(request.model);
  // dir_word goes in unquoted so the server's shell expands it, e.g. "~/'models'"; only the model
  // name is quoted here.
  const std::string folder = request.dir_word + "/" + quoted_model;
  // Docker splits the value of -v at colons, so a folder path holding one is
  // mounted through --mount. Its value is comma-separated and read like CSV:
  // the source goes in as a quoted field with its double quotes doubled, made
  // on the server, where the path (and what ~ stands for) is known.
  const std::string mount =
      contains(folder, ":") ? " --mount \"type=bind,\\\"source=$(printf '%s' " + folder +
                                  " | sed 's/\"/\"\"/g')\\\",target=/model\""
                            : " -v " + folder + ":/model";
  // Any access other than "key" or "local" is handled as open: no label, no env file, and the port
  // published on every host address.
  const bool keyed = request.access == "key";
  const bool local = request.access == "local";
  std::string access_options;
  if (keyed || local) access_options += " --label " + std::string(kAccessLabel) + "=" + request.access;
  // $LVX_ENV is set by the wrapper added below for the same case.
  if (keyed) access_options += " --env-file \"$LVX_ENV\"";
  out.command = "docker create --name " + shell_quote(request.name) + options + " -p " +
                (local ? "127.0.0.1:" : "") + std::to_string(request.port) + ":8000" + access_options + mount + " " +
                shell_quote(trim_whitespace(request.vllm.image)) + " --model /model" + args +
                " --served-model-name " + quoted_model;
  // umask 077 makes the temp file readable only by its owner. A failing mktemp or cat ends the
  // run, and cat copies standard input into the file. Docker's exit status is kept in s and
  // returned after the file is removed.
  if (keyed) {
    // The file goes as soon as docker has read it, and also when the run is
    // cut short (a shell killed by a signal runs its EXIT trap only when it
    // traps that signal).
    out.command = "umask 077; LVX_ENV=$(mktemp) || exit 1; trap 'rm -f \"$LVX_ENV\"' EXIT; trap 'exit 129' HUP INT TERM; "
                  "cat >\"$LVX_ENV\" || exit 1; " +
                  out.command + "; s=$?; rm -f \"$LVX_ENV\"; exit $s";
  }
  return out;
}

std::vector<std::string> with_option(const std::vector<std::string>& words, const std::string& name,
                                     const std::string& value) {
  // Every spelling of the option is dropped wherever it appears, then the option goes once at the
  // end. For example, "-tp 8 --dtype auto" set to "--tensor-parallel-size 4" gives "--dtype auto
  // --tensor-parallel-size 4".
  const std::vector<std::string> names = option_names(name);
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    bool dropped = false;
    for (const std::string& spelling : names) {
      if (words[i] == spelling) {
        // A flag stands alone; an option's value is the next word unless
        // that is another option.
        if (!value.empty() && i + 1 < words.size() && !words[i + 1].starts_with("-")) ++i;
        dropped = true;
        break;
      }
      // The "=" forms, like "--max_model_len=131072", carry their value in the same word, so only
      // that word goes.
      if (words[i].starts_with(spelling + "=")) {
        dropped = true;
        break;
      }
    }
    if (!dropped) out.push_back(words[i]);
  }
  out.push_back(name);
  if (!value.empty()) out.push_back(value);
  return out;
}

std::string join_shell_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    // A word needs quoting when it is empty (so it stays a word), holds any character outside this
    // set (a blank, a quote), or starts with '#', which a shell reads as a comment.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_./:=,+@%-") == std::string::npos &&
                       word.front() != '#';
    text += (text.empty() ? "" : " ") + (plain ? word : shell_quote(word));
  }
  return text;
}

std::string access_of_label(const std::string& label) {
  const std::string value = trim_whitespace(label);
  // The label is trimmed; an empty or unknown value reads as "open".
  return value == "key" || value == "local" ? value : "open";
}

std::string launch_check_script(const std::string& dir_word, const std::string& model, const std::string& image) {
  // The directory word is assigned unquoted so the shell expands it, and a missing folder exits at
  // once with no output. The image test's own output is discarded and head caps the config at
  // 1048576 bytes. The script always exits 0, so results travel only as markers.
  return "d=" + dir_word + "; f=\"$d\"/" + shell_quote(model) +
         "; [ -d \"$f\" ] || exit 0; echo __LVX_FOLDER__; "
         "if docker image inspect --format x " + shell_quote(trim_whitespace(image)) +
         " >/dev/null 2>&1; then echo __LVX_IMAGE__; fi; "
         "if [ -r \"$f\"/config.json ]; then echo __LVX_CONFIG__; head -c 1048576 \"$f\"/config.json; fi; exit 0";
}

LaunchCheck parse_launch_check(const std::string& output) {
  LaunchCheck check;
  const std::string config_marker = "__LVX_CONFIG__\n";
  const size_t config_at = output.find(config_marker);
  // The folder and image markers are searched only before the config marker, so config text
  // containing them cannot fake them. Without a config marker, the whole output is searched.
  const std::string head = output.substr(0, config_at);
  check.folder_found = head.find("__LVX_FOLDER__\n") != std::string::npos;
  check.image_present = head.find("__LVX_IMAGE__\n") != std::string::npos;
  if (config_at != std::string::npos) {
    // A config cut at the size cap is not valid JSON, so it gives neither a context nor
    // custom_code.
    const std::string config = output.substr(config_at + config_marker.size());
    check.context = model_context_length(config);
    const Json parsed = Json::parse(config, nullptr, /*allow_exceptions=*/false);
    // Only a top-level auto_map key sets custom_code.
    check.custom_code = parsed.is_object() && parsed.contains("auto_map");
  }
  return check;
}

std::optional<std::string> context_refusal(std::optional<uint64_t> requested, std::optional<uint64_t> context) {
  // Refuses only when both are known and the request is larger: 192000 against 8192 gives the
  // text, 8192 against 8192 gives nothing.
  if (!requested || !context || *requested <= *context) return std::nullopt;
  const std::string limit = std::to_string(*context);
  return "--max-model-len " + std::to_string(*requested) + " is more than this model's context (" + limit +
         "). Set " + limit + " or less in its launch settings.";
}

std::string image_pull_script(const std::string& image) {
  const std::string pull = "docker pull " + shell_quote(trim_whitespace(image));
  // The first run of script checks that it works with these options on this server before the pull
  // runs under it. The pull is quoted again as one word for -c, and its input comes from /dev/null
  // in both branches.
  return "if command -v script >/dev/null 2>&1 && script -qec true /dev/null </dev/null >/dev/null 2>&1; then "
         "script -qec " + shell_quote(pull) + " /dev/null </dev/null; else " + pull + " </dev/null; fi";
}

namespace {

// Bytes of a size as Docker prints it ("512B", "3.1kB", "29.15MB", "1.2GB").
std::optional<uint64_t> docker_size(const std::string& text) {
  // Decimal units: "512kB" gives 512000 and "1.25GB" gives 1250000000. The cast drops any fraction
  // of a byte.
  static const std::regex pattern("^([0-9]+(\\.[0-9]+)?)([kMGT]?B)$");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return std::nullopt;
  const std::string unit = match[3].str();
  double factor = 1;
  if (unit == "kB") factor = 1e3;
  if (unit == "MB") factor = 1e6;
  if (unit == "GB") factor = 1e9;
  if (unit == "TB") factor = 1e12;
  return static_cast<uint64_t>(std::stod(match[1].str()) * factor);
}

bool is_layer_id(const std::string& text) {
  // Only 12 to 64 lowercase hex characters count, so "latest" or "cu130-nightly" before a colon
  // are not layers.
  if (text.size() < 12 || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void PullProgressReader::feed(const std::string& chunk) {
  // pending_ and in_escape_ carry over between calls, so a line or control sequence split across
  // chunks is read whole.
  for (char c : chunk) {
    if (in_escape_) {
      // A control sequence: ESC [ parameters, ended by a letter.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) in_escape_ = false;
      continue;
    }
    if (c == '\x1b') {
      in_escape_ = true;
      // A control sequence ends the current line, because redrawn terminal lines are separated by
      // cursor moves, not newlines.
      line(pending_);
      pending_.clear();
      continue;
    }
    // "\r\n" produces an empty second line, which line() ignores.
    if (c == '\n' || c == '\r') {
      line(pending_);
      pending_.clear();
      continue;
    }
    // A line without an end is not Docker's; keep memory bounded.
    if (pending_.size() < 4096) pending_ += c;
  }
}

void PullProgressReader::line(const std::string& raw) {
  const std::string text = trim_whitespace(raw);
  if (text.empty()) return;
  // Every non-blank line becomes last_line, cut to 300 bytes, even when it names no layer.
  progress_.last_line = text.substr(0, 300);
  const size_t colon = text.find(": ");
  if (colon == std::string::npos) return;
  const std::string id = text.substr(0, colon);
  if (!is_layer_id(id)) return;
  const std::string status = text.substr(colon + 2);
  // At most 1000 layers are tracked. A new id past that is ignored, while known ones still update.
  if (layers_.size() >= 1000 && !layers_.count(id)) return;
  // The layer is created on first sight, so "Pulling fs layer" or "Waiting" already counts it in
  // layers_total.
  Layer& layer = layers_[id];
  auto starts = [&](const char* prefix) { return status.rfind(prefix, 0) == 0; };
  if (starts("Pull complete") || starts("Already exists") || starts("Download complete") ||
      starts("Extracting") || starts("Verifying Checksum")) {
    // These statuses mean the bytes are in, so a known total fills current. Only "Pull complete"
    // and "Already exists" mark the layer done, and a layer with no known total stays at 0 bytes.
    if (layer.total) layer.current = layer.total;
    if (starts("Pull complete") || starts("Already exists")) layer.done = true;
  } else if (starts("Downloading")) {
    // Example: "Downloading [==>  ]  12.5MB/1.25GB" gives current 12500000 and total 1250000000.
    static const std::regex sizes("([0-9.]+[kMGT]?B)/([0-9.]+[kMGT]?B)");
    std::smatch match;
    if (std::regex_search(status, match, sizes)) {
      std::optional<uint64_t> current = docker_size(match[1].str()), total = docker_size(match[2].str());
      if (current && total) {
        // current is clamped so it never exceeds total.
        layer.current = std::min(*current, *total);
        layer.total = *total;
      }
    }
  }
  recount();
}

// Recomputed from the whole map after each line, so repeated statuses for one layer never count
// twice. Layers of unknown size add 0 to both byte sums.
void PullProgressReader::recount() {
  progress_.layers_total = static_cast<int>(layers_.size());
  progress_.layers_done = 0;
  progress_.bytes_done = 0;
  progress_.bytes_total = 0;
  for (const auto& [id, layer] : layers_) {
    if (layer.done) ++progress_.layers_done;
    progress_.bytes_done += layer.current;
    progress_.bytes_total += layer.total;
  }
}

std::string clean_pull_output(const std::string& output) {
  std::string plain;
  bool in_escape = false;
  // Uses the same control-sequence rule as PullProgressReader::feed, but an ESC does not end a
  // line here. Carriage returns become newlines, so redrawn lines split apart.
  for (char c : output) {
    if (in_escape) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) in_escape = false;
      continue;
    }
    if (c == '\x1b') {
      in_escape = true;
      continue;
    }
    plain += c == '\r' ? '\n' : c;
  }
  std::string kept;
  for_each_line(plain, [&](std::string_view line) {
    const std::string text = trim_whitespace(line);
    // Drops blank lines and progress bars, which contain "[=" or "=>".
    if (text.empty() || text.find("[=") != std::string::npos || text.find("=>") != std::string::npos) return;
    const size_t colon = text.find(": ");
    // Per-layer status lines say nothing about why a pull failed.
    if (colon != std::string::npos && is_layer_id(text.substr(0, colon))) return;
    if (!kept.empty()) kept += '\n';
    kept += text;
  });
  // Keeps the last 2000 bytes, the end of the output.
  if (kept.size() > 2000) kept = kept.substr(kept.size() - 2000);
  return kept;
}

}  // namespace lumivex
