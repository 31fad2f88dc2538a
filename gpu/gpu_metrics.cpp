#include "gpu/gpu_metrics.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/text.h"
#include "gpu/gpu_processes.h"
#include "gpu/gpu_text.h"

namespace lumivex {

// The reads of /proc use the shell's own `read`, so walking a process's
// ancestors starts no programs; docker is asked only when some process uses a
// GPU. Process ids from the driver's output are used only when all digits.
const char* const GPU_METRICS_SCRIPT = R"SH(if ! command -v nvidia-smi >/dev/null 2>&1; then
  echo '===NO NVIDIA-SMI==='
  exit 0
fi
# query KIND FIELDS: one nvidia-smi query into $out, $status and $fields. A
# field the driver does not know fails the whole query, naming the field:
# drop every field it names and ask again.
query() {
  fields=$2
  while :; do
    out=$(nvidia-smi "--query-$1=$fields" --format=csv,noheader,nounits 2>&1)
    status=$?
    case "$out" in *'is not a valid field to query'*) ;; *) return ;; esac
    kept=
    saved_ifs=$IFS
    IFS=,
    for f in $fields; do
      case "$out" in *"\"$f\""*) ;; *) kept="$kept${kept:+,}$f" ;; esac
    done
    IFS=$saved_ifs
    if [ -z "$kept" ] || [ "$kept" = "$fields" ]; then return; fi
    fields=$kept
  done
}
query gpu index,uuid,name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,power.limit
echo "===GPU $status $fields==="
printf '%s\n' "$out"
echo '===END GPU==='
query compute-apps gpu_uuid,pid,process_name,used_memory
echo "===APPS $status $fields==="
printf '%s\n' "$out"
echo '===END APPS==='
pids=
while IFS=', ' read -r uuid pid rest; do
  case "$pid" in
    ''|*[!0-9]*) ;;
    *) case " $pids " in *" $pid "*) ;; *) pids="$pids $pid" ;; esac ;;
  esac
done <<EOF
$out
EOF
[ -n "$pids" ] || exit 0
echo '===CONTAINERS==='
if command -v docker >/dev/null 2>&1; then
  ids=$(docker ps -q 2>/dev/null)
  if [ -n "$ids" ]; then
    docker inspect --format '{{.State.Pid}} {{.Id}} {{.Name}}' $ids 2>/dev/null
  fi
fi
echo '===END CONTAINERS==='
echo '===PIDS==='
for pid in $pids; do
  chain=$pid
  p=$pid
  n=0
  while [ "$n" -lt 64 ] && [ -r "/proc/$p/status" ]; do
    parent=
    while read -r key value; do
      if [ "$key" = PPid: ]; then parent=$value; break; fi
    done <"/proc/$p/status"
    case "$parent" in ''|0|*[!0-9]*) break ;; esac
    chain="$chain $parent"
    p=$parent
    n=$((n + 1))
  done
  echo "$chain"
  if [ -r "/proc/$pid/cgroup" ]; then
    while read -r line; do echo "cgroup $pid $line"; done <"/proc/$pid/cgroup"
  fi
done
echo '===END PIDS==='
)SH";

namespace {

// A section of the script's output: the words of its marker line after the
// name, and its lines.
struct Section {
  bool present = false;
  std::vector<std::string> marker;
  std::vector<std::string_view> lines;
};

// The script's output cut into its sections, in one pass over the lines.
struct ScriptSections {
  bool no_nvidia_smi = false;
  std::map<std::string, Section, std::less<>> sections;
};

ScriptSections sections_of(std::string_view output) {
  ScriptSections result;
  Section* open = nullptr;
  std::string open_name;
  for_each_line(output, [&](std::string_view line) {
    const bool marker = line.size() >= 6 && line.starts_with("===") && line.ends_with("===");
    if (marker) {
      std::string_view inner = line.substr(3, line.size() - 6);
      if (open) {
        if (inner == "END " + open_name) open = nullptr;
        else open->lines.push_back(line);
        return;
      }
      if (inner == "NO NVIDIA-SMI") {
        result.no_nvidia_smi = true;
        return;
      }
      std::vector<std::string> words = split_on(inner, ' ');
      const std::string& name = words.front();
      if ((name == "GPU" || name == "APPS" || name == "CONTAINERS" || name == "PIDS") &&
          !result.sections.count(name)) {
        Section& section = result.sections[name];
        section.present = true;
        section.marker.assign(words.begin() + 1, words.end());
        open = &section;
        open_name = name;
      }
      return;
    }
    if (open) open->lines.push_back(line);
  });
  return result;
}

const Section* find_section(const ScriptSections& all, std::string_view name) {
  auto it = all.sections.find(name);
  return it == all.sections.end() ? nullptr : &it->second;
}

// The status and field list of a query section's marker ("0 a,b,c").
struct QueryMarker {
  int status = -1;
  std::vector<std::string> fields;
};

QueryMarker query_marker(const Section& section) {
  QueryMarker marker;
  if (section.marker.size() >= 1) {
    const std::string& status = section.marker[0];
    int value = 0;
    auto [end, error] = std::from_chars(status.data(), status.data() + status.size(), value);
    if (error == std::errc() && end == status.data() + status.size()) marker.status = value;
  }
  if (section.marker.size() >= 2) marker.fields = split_on(section.marker[1], ',');
  return marker;
}

// The cells of a CSV row as nvidia-smi prints them (", " between cells, no
// quoting), trimmed, keyed by field name. The text column `text_field` (a
// process or GPU name may hold a comma) takes what lies between the cells
// before it, counted from the left, and those after it, counted from the
// right; without one the row must have exactly one cell per field. A row
// with too few cells is not a row. Each byte is looked at a bounded number
// of times.
using Row = std::map<std::string, std::string, std::less<>>;

std::optional<Row> row_cells(std::string_view line, const std::vector<std::string>& fields,
                             std::string_view text_field) {
  if (fields.empty()) return std::nullopt;
  const size_t text_at = size_t(std::find(fields.begin(), fields.end(), text_field) - fields.begin());
  Row row;
  if (text_at == fields.size()) {
    std::vector<std::string> cells = split_on(line, ',');
    if (cells.size() != fields.size()) return std::nullopt;
    for (size_t i = 0; i < fields.size(); ++i) row[fields[i]] = trim_whitespace(cells[i]);
    return row;
  }
  size_t from = 0;
  for (size_t i = 0; i < text_at; ++i) {
    size_t comma = line.find(',', from);
    if (comma == std::string_view::npos) return std::nullopt;
    row[fields[i]] = trim_whitespace(line.substr(from, comma - from));
    from = comma + 1;
  }
  size_t to = line.size();
  for (size_t i = fields.size() - 1; i > text_at; --i) {
    if (to == 0) return std::nullopt;
    const size_t comma = line.rfind(',', to - 1);
    if (comma == std::string_view::npos || comma < from) return std::nullopt;
    row[fields[i]] = trim_whitespace(line.substr(comma + 1, to - comma - 1));
    to = comma;
  }
  row[fields[text_at]] = trim_whitespace(line.substr(from, to - from));
  return row;
}

// A text cell, empty for the driver's "no value" forms ("[N/A]", "N/A", "").
std::optional<std::string> text_cell(const Row& row, std::string_view field) {
  auto it = row.find(field);
  if (it == row.end()) return std::nullopt;
  const std::string& text = it->second;
  if (text.empty() || text == "N/A" || (text.front() == '[' && text.back() == ']')) return std::nullopt;
  return text;
}

std::optional<double> number_cell(const Row& row, std::string_view field) {
  auto it = row.find(field);
  if (it == row.end()) return std::nullopt;
  return parse_metric_number(it->second);
}

std::vector<GpuDevice> gpu_rows(const Section& section, const QueryMarker& marker) {
  std::vector<GpuDevice> gpus;
  const bool has_index = std::find(marker.fields.begin(), marker.fields.end(), "index") != marker.fields.end();
  for (std::string_view line : section.lines) {
    auto row = row_cells(line, marker.fields, "name");
    if (!row) continue;
    GpuDevice gpu;
    if (has_index) {
      // Lines that are not readings (a driver's complaint that happens to
      // hold commas) have no index.
      std::optional<long long> index = whole_metric_number(number_cell(*row, "index"), 1e6);
      if (!index) continue;
      gpu.index = int(*index);
    } else {
      gpu.index = int(gpus.size());
    }
    gpu.uuid = text_cell(*row, "uuid");
    gpu.name = text_cell(*row, "name").value_or("GPU " + std::to_string(gpu.index));
    gpu.utilization = number_cell(*row, "utilization.gpu");
    gpu.memoryUsed = number_cell(*row, "memory.used");
    gpu.memoryTotal = number_cell(*row, "memory.total");
    gpu.temperature = number_cell(*row, "temperature.gpu");
    gpu.powerDraw = number_cell(*row, "power.draw");
    gpu.powerLimit = number_cell(*row, "power.limit");
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<GpuProcess> process_rows(const Section& section, const QueryMarker& marker,
                                     const std::vector<GpuDevice>& gpus, const Section* containers_section,
                                     const Section* pids_section) {
  std::map<std::string, int, std::less<>> index_of_uuid;
  for (const GpuDevice& gpu : gpus) {
    if (gpu.uuid) index_of_uuid[*gpu.uuid] = gpu.index;
  }
  const ProcessContainers containers(containers_section ? containers_section->lines : std::vector<std::string_view>(),
                                     pids_section ? pids_section->lines : std::vector<std::string_view>());

  std::vector<GpuProcess> processes;
  for (std::string_view line : section.lines) {
    auto row = row_cells(line, marker.fields, "process_name");
    if (!row) continue;
    std::optional<long long> pid = whole_metric_number(number_cell(*row, "pid"), 1e12);
    if (!pid) continue;
    GpuProcess process;
    process.pid = *pid;
    if (std::optional<std::string> uuid = text_cell(*row, "gpu_uuid")) {
      auto it = index_of_uuid.find(*uuid);
      if (it != index_of_uuid.end()) process.gpuIndex = it->second;
    }
    process.name = text_cell(*row, "process_name").value_or("");
    process.memory = number_cell(*row, "used_memory");
    process.container = containers.of(*pid);
    processes.push_back(std::move(process));
  }
  return processes;
}

}  // namespace

Json to_json(const GpuMetrics& metrics) {
  Json gpus = Json::array();
  for (const GpuDevice& gpu : metrics.gpus) {
    Json item = Json::object();
    item["index"] = gpu.index;
    item["uuid"] = json_or_null(gpu.uuid);
    item["name"] = gpu.name;
    item["utilization"] = json_or_null(gpu.utilization);
    item["memoryUsed"] = json_or_null(gpu.memoryUsed);
    item["memoryTotal"] = json_or_null(gpu.memoryTotal);
    item["temperature"] = json_or_null(gpu.temperature);
    item["powerDraw"] = json_or_null(gpu.powerDraw);
    item["powerLimit"] = json_or_null(gpu.powerLimit);
    gpus.push_back(std::move(item));
  }
  Json processes = Json::array();
  for (const GpuProcess& process : metrics.processes) {
    Json item = Json::object();
    item["gpuIndex"] = json_or_null(process.gpuIndex);
    item["pid"] = process.pid;
    item["name"] = process.name;
    item["memory"] = json_or_null(process.memory);
    item["container"] = json_or_null(process.container);
    processes.push_back(std::move(item));
  }
  Json json = Json::object();
  json["gpus"] = std::move(gpus);
  json["processes"] = std::move(processes);
  return json;
}

Result<GpuMetrics> parse_gpu_metrics(const std::string& output, bool completed) {
  if (!completed) return fail("GPU query failed: " + brief_message(output));
  const ScriptSections all = sections_of(output);
  if (all.no_nvidia_smi) {
    return fail("nvidia-smi was not found on this server. Is the NVIDIA driver installed?");
  }
  const Section* gpu_section = find_section(all, "GPU");
  if (!gpu_section) {
    // The script did not get as far as its first query (ssh could not log
    // in, the shell failed): its output says why.
    const std::string why = brief_message(output);
    return fail(why.empty() ? "GPU query failed." : "GPU query failed: " + why);
  }
  const QueryMarker gpu_marker = query_marker(*gpu_section);
  GpuMetrics metrics;
  metrics.gpus = gpu_rows(*gpu_section, gpu_marker);
  if (gpu_marker.status != 0 && metrics.gpus.empty()) {
    std::string text;
    for (std::string_view line : gpu_section->lines) text.append(line).append("\n");
    const std::string why = brief_message(text);
    return fail("nvidia-smi failed" + (gpu_marker.status > 0 ? " (exit status " + std::to_string(gpu_marker.status) + ")" : std::string()) +
                (why.empty() ? "." : ": " + why));
  }
  if (const Section* apps = find_section(all, "APPS")) {
    const QueryMarker apps_marker = query_marker(*apps);
    if (apps_marker.status == 0) {
      metrics.processes = process_rows(*apps, apps_marker, metrics.gpus, find_section(all, "CONTAINERS"),
                                       find_section(all, "PIDS"));
    }
  }
  return metrics;
}

}  // namespace lumivex
