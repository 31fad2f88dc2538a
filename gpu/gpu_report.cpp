/*
 * Holds the script for the NVIDIA report and its tolerant parser. parse_nvidia_report cuts out the
 * GPU, APPS and SMI sections, collects card names and sums card memory. It sums process memory,
 * with a separate total for processes whose names contain vllm. When the process query gave
 * nothing, it falls back to the process table of plain nvidia-smi. It then picks one memory line
 * according to what it found.
 */
#include "gpu/gpu_report.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "gpu/gpu_text.h"

namespace lumivex {

// The GPU query's errors go to its output, so they land in the GPU section; the process query's
// errors are discarded.
const char* const NVIDIA_GPU_SCRIPT =
    "echo \"===GPU===\"\n"
    "nvidia-smi --query-gpu=name,memory.used,memory.total --format=csv,noheader,nounits 2>&1\n"
    "echo \"===END GPU===\"\n"
    "echo \"===APPS===\"\n"
    "nvidia-smi --query-compute-apps=pid,process_name,used_memory --format=csv,noheader,nounits 2>/dev/null\n"
    "echo \"===END APPS===\"\n"
    "echo \"===SMI===\"\n"
    "nvidia-smi 2>&1\n"
    "echo \"===END SMI===\"";

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The MiB figure that ends a row of the process table ("…  998MiB |"): digits
// with an optional fraction, "MiB", then optional white space, "|" and white
// space. Scans back from the end, so a line of any length costs one pass.
std::optional<double> memory_at_end(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && is_ascii_space(line[end - 1])) --end;
  if (end > 0 && line[end - 1] == '|') --end;
  while (end > 0 && is_ascii_space(line[end - 1])) --end;
  // The end > 0 and end < 3 checks keep the index arithmetic from underflowing; a line not ending
  // in MiB is not a process row.
  if (end < 3 || line.substr(end - 3, 3) != "MiB") return std::nullopt;
  end -= 3;
  size_t start = end;
  while (start > 0 && ascii_digit(line[start - 1])) --start;
  if (start == end) return std::nullopt;
  // A fraction is taken only with a digit before the dot: "998.5MiB" gives 998.5, while ".5MiB"
  // gives 5.
  if (start >= 2 && line[start - 1] == '.' && ascii_digit(line[start - 2])) {
    start -= 1;
    while (start > 0 && ascii_digit(line[start - 1])) --start;
  }
  return parse_metric_number(line.substr(start, end - start));
}

// The fields of a line: split at every comma, each trimmed.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields = split_on(line, ',');
  for (std::string& field : fields) field = trim_whitespace(field);
  return fields;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

// MiB to GiB with one decimal, e.g. 4000 MiB gives "3.9".
std::string gib(double mib) { return fixed_decimals(mib / 1024.0, 1); }

}  // namespace

Json to_json(const GpuReport& report) {
  Json json = Json::object();
  json["name"] = report.name;
  json["memory"] = report.memory;
  json["raw"] = report.raw;
  return json;
}

std::string gpu_section(std::string_view output, std::string_view name) {
  const std::string start = "===" + std::string(name) + "===";
  const std::string end = "===END " + std::string(name) + "===";
  size_t begin = output.find(start);
  if (begin == std::string_view::npos) return std::string();
  std::string_view rest = output.substr(begin + start.size());
  // The end marker is searched only after the start marker, so an earlier END line is ignored.
  size_t stop = rest.find(end);
  if (stop == std::string_view::npos) return std::string();
  return trim_whitespace(rest.substr(0, stop));
}

GpuReport parse_nvidia_report(const std::string& output) {
  const std::string gpus = gpu_section(output, "GPU");
  const std::string apps = gpu_section(output, "APPS");
  const std::string smi = gpu_section(output, "SMI");

  std::vector<std::string> names;
  double used = 0, total = 0, vllm = 0, processes = 0;
  bool have_card_memory = false;

  for (const std::string& line : text_lines(gpus)) {
    std::vector<std::string> fields = fields_of(line);
    const std::string& name = fields[0];
    // Error lines (a missing tool, an unreachable driver) name no GPU.
    if (name.empty() || contains(name, "failed") || contains(name, "not found")) continue;
    names.push_back(name);
    // A name is kept even when its row lacks memory columns.
    if (fields.size() < 3) continue;
    std::optional<double> card_used = parse_metric_number(fields[1]);
    std::optional<double> card_total = parse_metric_number(fields[2]);
    // Only cards with both numbers add to the sums, so used and total stay paired.
    if (card_used && card_total) {
      used += *card_used;
      total += *card_total;
      have_card_memory = true;
    }
  }

  for (const std::string& line : text_lines(apps)) {
    std::vector<std::string> fields = fields_of(line);
    if (fields.size() < 3) continue;
    std::optional<double> mib = parse_metric_number(fields[2]);
    if (!mib) continue;
    processes += *mib;
    // Processes are matched as vLLM case-insensitively by their process name.
    if (contains(lower_ascii(fields[1]), "vllm")) vllm += *mib;
  }

  // Without the process query, read the process table of the plain output.
  if (processes == 0) {
    bool in_table = false;
    for (const std::string& line : text_lines(smi)) {
      // Rows above the "Processes:" heading are never counted, even when they end in a MiB figure.
      if (!in_table && contains(line, "Processes:")) in_table = true;
      if (!in_table) continue;
      std::optional<double> at_end = memory_at_end(line);
      if (!at_end) continue;
      double mib = *at_end;
      processes += mib;
      if (contains(lower_ascii(line), "vllm")) vllm += mib;
    }
  }

  GpuReport report;
  // Card totals take precedence, then the vLLM share, then the process total. For two cards at
  // 1000 and 3000 of 81920 MiB each, this gives "3.9 / 160.0 GiB used".
  if (have_card_memory && total > 0) {
    report.memory = gib(used) + " / " + gib(total) + " GiB used";
  } else if (vllm > 0) {
    report.memory = gib(vllm) + " GiB vLLM / " + gib(processes) + " GiB process total";
  } else if (processes > 0) {
    report.memory = gib(processes) + " GiB process total";
  } else if (!names.empty()) {
    // GPUs were named, but no memory figure was found.
    report.memory = "0.0 GiB used by processes";
  } else {
    report.memory = "GPU query failed";
  }
  if (names.empty()) {
    report.name = "Unknown";
  } else {
    for (size_t i = 0; i < names.size(); ++i) report.name += (i ? ", " : "") + names[i];
  }
  // Without an SMI section, as in a failed run, the whole output is shown, trimmed.
  report.raw = smi.empty() ? trim_whitespace(output) : smi;
  return report;
}

}  // namespace lumivex
