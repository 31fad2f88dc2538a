#include "docker/model_probe.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "docker/safetensors_header.h"
#include "exec/quoting.h"

namespace lumivex {

namespace {

std::optional<uint64_t> whole_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// "SIZE LENGTH NAME" or "SIZE NAME": the numbers, then the rest as the name.
bool split_fields(std::string_view rest, int numbers, std::vector<uint64_t>& values, std::string& name) {
  values.clear();
  for (int i = 0; i < numbers; ++i) {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    std::optional<uint64_t> n = whole_number(rest.substr(0, space));
    if (!n) return false;
    values.push_back(*n);
    rest.remove_prefix(space + 1);
  }
  if (rest.empty()) return false;
  name = cut_utf8(std::string(rest.substr(0, 400)), 400);
  return true;
}

std::string gib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  return text;
}

}  // namespace

std::string model_probe_script(const std::string& dir_word, const std::string& model) {
  const std::string n_files = std::to_string(kProbeMaxFiles);
  return "d=" + dir_word + "; f=\"$d\"/" + shell_quote(model) +
         "; [ -d \"$f\" ] || { echo __LVX_NOFOLDER__; exit 0; }; cd \"$f\" || exit 0; nl='\n'; "
         "size() { stat -c %s -- \"$1\" 2>/dev/null || wc -c <\"$1\"; }; "
         "if [ -r config.json ]; then echo __LVX_CONFIG__; head -c " + std::to_string(kProbeConfigBytes) +
         " config.json | tr -d '\\n\\r'; echo; fi; "
         "if [ -r model.safetensors.index.json ]; then echo __LVX_INDEX__; head -c " +
         std::to_string(kProbeIndexBytes) + " model.safetensors.index.json | tr -d '\\n\\r'; echo; fi; "
         "n=0; budget=" + std::to_string(kProbeHeaderBudget) + "; st=0; "
         "for p in *.safetensors; do [ -f \"$p\" ] || continue; "
         "case \"$p\" in *\"$nl\"*) continue;; esac; "
         "n=$((n+1)); if [ $n -gt " + n_files + " ]; then echo __LVX_MORE__; break; fi; st=1; "
         "s=$(size \"$p\") || continue; s=$(echo $s); "
         "set -- $(head -c 8 -- \"$p\" | od -An -v -tu1); "
         "if [ $# -ne 8 ]; then echo \"__LVX_STSIZE__ $s 0 $p\"; continue; fi; "
         "if [ \"$5$6$7$8\" != 0000 ]; then echo \"__LVX_STSIZE__ $s 4294967296 $p\"; continue; fi; "
         "l=$(( $1 + $2 * 256 + $3 * 65536 + $4 * 16777216 )); "
         "if [ $l -le " + std::to_string(kProbeMaxHeaderBytes) + " ] && [ $l -le $budget ] && [ $((l + 8)) -le $s ]; then "
         "echo \"__LVX_ST__ $s $l $p\"; head -c $((l + 8)) -- \"$p\" | tail -c +9 | tr -d '\\n\\r'; echo; "
         "budget=$((budget - l)); else echo \"__LVX_STSIZE__ $s $l $p\"; fi; done; "
         "if [ $st = 0 ]; then n=0; for p in *.bin *.pt *.pth *.gguf; do [ -f \"$p\" ] || continue; "
         "case \"$p\" in *\"$nl\"*) continue;; esac; "
         "n=$((n+1)); if [ $n -gt " + n_files + " ]; then echo __LVX_MORE__; break; fi; "
         "s=$(size \"$p\") || continue; echo \"__LVX_FILE__ $(echo $s) $p\"; done; fi; exit 0";
}

ModelProbe parse_model_probe(const std::string& output) {
  ModelProbe probe;
  probe.folder_found = true;
  const std::vector<std::string> lines = text_lines(output);
  std::vector<uint64_t> values;
  std::string name;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto next = [&]() -> std::string { return i + 1 < lines.size() ? lines[++i] : std::string(); };
    if (line == "__LVX_NOFOLDER__") {
      return ModelProbe{};
    } else if (line == "__LVX_CONFIG__") {
      probe.config = next();
    } else if (line == "__LVX_INDEX__") {
      probe.index = next();
    } else if (line == "__LVX_MORE__") {
      probe.more_files = true;
    } else if (line.rfind("__LVX_ST__ ", 0) == 0) {
      // The header line follows even when this line does not read.
      std::string header = next();
      if (probe.safetensors.size() >= static_cast<size_t>(kProbeMaxFiles)) continue;
      if (!split_fields(std::string_view(line).substr(11), 2, values, name)) continue;
      ProbedFile file{name, values[0], values[1], std::move(header)};
      probe.safetensors.push_back(std::move(file));
    } else if (line.rfind("__LVX_STSIZE__ ", 0) == 0) {
      if (probe.safetensors.size() >= static_cast<size_t>(kProbeMaxFiles)) continue;
      if (!split_fields(std::string_view(line).substr(15), 2, values, name)) continue;
      probe.safetensors.push_back(ProbedFile{name, values[0], values[1], std::nullopt});
    } else if (line.rfind("__LVX_FILE__ ", 0) == 0) {
      if (probe.other_weights.size() >= static_cast<size_t>(kProbeMaxFiles)) continue;
      if (!split_fields(std::string_view(line).substr(13), 1, values, name)) continue;
      probe.other_weights.push_back(ProbedFile{name, values[0], std::nullopt, std::nullopt});
    }
  }
  return probe;
}

std::optional<uint64_t> probed_weights(const ModelProbe& probe, std::vector<std::string>& notes) {
  if (!probe.safetensors.empty()) {
    uint64_t total = 0;
    int from_headers = 0;
    std::vector<std::string> unread;
    for (const ProbedFile& file : probe.safetensors) {
      if (file.header) {
        Result<SafetensorsSummary> read = parse_safetensors_header(*file.header);
        const uint64_t length = file.header_length.value_or(0);
        if (read && file.size >= 8 && length <= file.size - 8 && read->data_end <= file.size - 8 - length) {
          total += read->tensor_bytes;
          ++from_headers;
          continue;
        }
      }
      // The data section is what follows the header.
      const uint64_t length = std::min<uint64_t>(file.header_length.value_or(0), UINT64_MAX - 8);
      total += file.size > length + 8 ? file.size - length - 8 : 0;
      unread.push_back(file.name);
    }
    notes.push_back("Weights from the headers of " + std::to_string(from_headers) + " safetensors file" +
                    (from_headers == 1 ? "" : "s") + ": " + gib(total) + ".");
    if (!unread.empty()) {
      notes.push_back(std::to_string(unread.size()) + " safetensors file" + (unread.size() == 1 ? "" : "s") +
                      " counted by size: the header could not be read (" + unread.front() +
                      (unread.size() > 1 ? ", …" : "") + ").");
    }
    if (probe.index) {
      const Json index = Json::parse(*probe.index, nullptr, /*allow_exceptions=*/false);
      if (index.is_object() && index.contains("weight_map") && index["weight_map"].is_object()) {
        std::set<std::string> present;
        for (const ProbedFile& file : probe.safetensors) present.insert(file.name);
        std::set<std::string> missing;
        for (const auto& [tensor, shard] : index["weight_map"].items()) {
          if (shard.is_string() && !present.count(shard.get<std::string>())) missing.insert(shard.get<std::string>());
          if (missing.size() > 100) break;
        }
        if (!missing.empty() && !probe.more_files) {
          notes.push_back(std::to_string(missing.size()) + " shard" + (missing.size() == 1 ? "" : "s") +
                          " named in model.safetensors.index.json " + (missing.size() == 1 ? "is" : "are") +
                          " missing (" + *missing.begin() + "): vLLM cannot load this folder.");
        }
      }
    }
    if (probe.more_files) notes.push_back("Only the first " + std::to_string(kProbeMaxFiles) + " files were counted.");
    return total;
  }
  if (!probe.other_weights.empty()) {
    uint64_t total = 0;
    for (const ProbedFile& file : probe.other_weights) total += file.size;
    notes.push_back("No safetensors files: weights from the sizes of " + std::to_string(probe.other_weights.size()) +
                    " file" + (probe.other_weights.size() == 1 ? "" : "s") + " (" + gib(total) + ").");
    return total;
  }
  notes.push_back("No weight files (*.safetensors, *.bin, *.pt, *.pth, *.gguf) in this folder.");
  return std::nullopt;
}

}  // namespace lumivex
