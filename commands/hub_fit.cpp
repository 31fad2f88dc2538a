/*
 * Builds a shell script that uses HTTP range requests to read a Hub repository's config.json, its
 * safetensors index and the header of each top-level safetensors file, then runs it on a server
 * together with the GPU metrics script so that fit_from_reads can estimate whether the model fits.
 * hub_probe_script picks the files from the tree and writes the script. hub_fit runs it in one
 * ScriptBatch with the token as the first input line, splits the two outputs and turns the
 * estimate into JSON. Inside the script, st jobs run in the background and each writes its own
 * $t/o.I file. kProbeOutput then prints those files in index order against a shared header budget.
 * Each failed step makes hub_fit return null.
 */
#include "commands/hub_fit.h"

#include "commands/estimate_fit.h"
#include "docker/model_probe.h"
#include "exec/quoting.h"
#include "exec/script_batch.h"
#include "gpu/gpu_metrics.h"

namespace lumivex {

namespace {

// The first bytes of a safetensors file asked for at once: its header
// whole for all but the largest headers, so most files take one request.
constexpr uint64_t kFirstBytes = 256 * 1024;
// The time limit the batch gives the probe script, which covers all of its fetches together.
constexpr uint64_t kProbeSeconds = 120;
// How many st jobs start before the script waits for them, which bounds the concurrent fetches.
constexpr int kAtOnce = 8;

// The shell functions of the probe. `get QPATH RANGE MAX OUT` fetches the
// bytes RANGE of a file into OUT, at most MAX of them, following the Hub's
// redirects (the token only on its own address); 0 when the answer was 200
// or 206. `st I SIZE QPATH NAME` writes file I's probe lines to $t/o.I.
constexpr const char* kProbeFunctions = R"SH(umask 077
command -v curl >/dev/null 2>&1 || exit 0
t=$(mktemp -d "${TMPDIR:-/tmp}/lumivex.XXXXXX") || exit 0
trap 'rm -rf "$t"' EXIT
IFS= read -r token || true
if [ -n "$token" ]; then printf 'Authorization: Bearer %s\n' "$token" >"$t/a"; fi
token=
get() {
  url=$base/$1 auth=1 hops=0
  while :; do
    : >"$4.h"
    if [ "$auth" = 1 ] && [ -s "$t/a" ]; then
      curl -sS --proto =http,https --connect-timeout 20 --max-time 60 -r "$2" -H @"$t/a" -D "$4.h" -o - -- "$url" \
        2>/dev/null | head -c "$3" >"$4"
    else
      curl -sS --proto =http,https --connect-timeout 20 --max-time 60 -r "$2" -D "$4.h" -o - -- "$url" \
        2>/dev/null | head -c "$3" >"$4"
    fi
    code=$(head -c 65536 "$4.h" | tr -d '\r' | awk '/^HTTP\// { c = $2 } END { print c }')
    case $code in
      200 | 206) return 0 ;;
      30[12378])
        loc=$(head -c 65536 "$4.h" | tr -d '\r' | awk 'index(tolower($0), "location:") == 1 { v = substr($0, 10); sub(/^[ \t]+/, "", v); l = v } END { print l }')
        hops=$((hops + 1))
        [ "$hops" -le 10 ] || return 1
        case $loc in
          "$origin"/*) url=$loc ;;
          /*) [ "$auth" = 1 ] || return 1; url=$origin$loc ;;
          http://* | https://*) url=$loc auth=0 ;;
          *) return 1 ;;
        esac ;;
      *) return 1 ;;
    esac
  done
}
size_of() { set -- $(wc -c <"$1"); echo "${1:-0}"; }
le64() {
  [ $# -eq 8 ] || { echo 0; return; }
  [ "$5$6$7$8" = 0000 ] || { echo 4294967296; return; }
  echo $(($1 + $2 * 256 + $3 * 65536 + $4 * 16777216))
}
st() {
  o=$t/o.$1 s=$2
  if ! get "$3" "0-$((first - 1))" "$first" "$t/s.$1"; then echo "__LVX_STSIZE__ $s 0 $4" >"$o"; return; fi
  l=$(le64 $(head -c 8 "$t/s.$1" | od -An -v -tu1))
  if [ "$l" -eq 0 ] || [ "$l" -gt "$most" ] || [ $((l + 8)) -gt "$s" ]; then echo "__LVX_STSIZE__ $s $l $4" >"$o"; return; fi
  if [ $((l + 8)) -le "$(size_of "$t/s.$1")" ]; then
    tail -c +9 "$t/s.$1" | head -c "$l" >"$t/h.$1"
  elif ! get "$3" "8-$((l + 7))" "$l" "$t/h.$1"; then
    echo "__LVX_STSIZE__ $s $l $4" >"$o"; return
  fi
  if [ "$(size_of "$t/h.$1")" -ne "$l" ]; then echo "__LVX_STSIZE__ $s $l $4" >"$o"; return; fi
  { echo "__LVX_ST__ $s $l $4"; tr -d '\n\r' <"$t/h.$1"; echo; } >"$o"
  rm -f "$t/s.$1" "$t/h.$1"
}
text() {
  if get "$1" "0-$(($3 - 1))" "$3" "$t/text"; then echo "$2"; tr -d '\n\r' <"$t/text"; echo; fi
}
)SH";

// Prints the probe lines in order, each header counted against the budget
// for all of them: past it, a file is told by its size alone.
constexpr const char* kProbeOutput = R"SH(set -f
i=0
while [ "$i" -lt "$n" ]; do
  f=$t/o.$i
  i=$((i + 1))
  [ -f "$f" ] || continue
  IFS= read -r line <"$f"
  set -- $line
  if [ "$1" = __LVX_ST__ ] && [ "$3" -gt "$budget" ]; then
    echo "__LVX_STSIZE__ $2 $3 ${line#* * * }"
  else
    cat "$f"
    [ "$1" = __LVX_ST__ ] && budget=$((budget - $3))
  fi
done
exit 0
)SH";

// Only names at the top of the tree are probed; a '/', newline or carriage return excludes the
// file, so each name stays whole as the last field of its single probe line.
bool top_level_name(const std::string& path) {
  return !path.empty() && path.find_first_of("/\n\r") == std::string::npos;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// One pass over the tree sets flags for config.json and the index, and keeps up to kProbeMaxFiles
// safetensors files, with `more` set once one is left out. It also keeps up to kProbeMaxFiles
// files of the other weight kinds.
std::optional<std::string> hub_probe_script(const std::string& origin, const std::string& resolve_base,
                                            const std::vector<HubFile>& files) {
  bool config = false;
  bool index = false;
  std::vector<const HubFile*> safetensors;
  std::vector<const HubFile*> others;
  bool more = false;
  for (const HubFile& file : files) {
    if (!top_level_name(file.path)) continue;
    if (file.path == "config.json") config = true;
    if (file.path == "model.safetensors.index.json") index = true;
    if (ends_with(file.path, ".safetensors")) {
      if (safetensors.size() < static_cast<size_t>(kProbeMaxFiles)) safetensors.push_back(&file); else more = true;
    }
    // The other kinds are only ever reported by their size, and only when the tree has no
    // top-level safetensors file.
    for (const char* kind : {".bin", ".pt", ".pth", ".gguf"}) {
      if (ends_with(file.path, kind) && others.size() < static_cast<size_t>(kProbeMaxFiles)) others.push_back(&file);
    }
  }
  // Without a top-level config.json no estimate can be made, so no script is built.
  if (!config) return std::nullopt;

  std::string script = kProbeFunctions;
  // Both values are shell-quoted because they come from settings and the Hub; get compares
  // redirect targets with origin to decide whether the token still goes along.
  script += "origin=" + shell_quote(origin) + "\nbase=" + shell_quote(resolve_base) + "\n";
  // first, most and budget bound the first read, a single header, and all headers together; n
  // tells the output loop how many o.I files to look for.
  script += "first=" + std::to_string(kFirstBytes) + " most=" + std::to_string(kProbeMaxHeaderBytes) +
            " budget=" + std::to_string(kProbeHeaderBudget) + " n=" + std::to_string(safetensors.size()) + "\n";
  // text prints its marker line and then the file's first bytes with line breaks removed, but only
  // when the fetch answered 200 or 206.
  script += "text config.json __LVX_CONFIG__ " + std::to_string(kProbeConfigBytes) + "\n";
  if (index) script += "text model.safetensors.index.json __LVX_INDEX__ " + std::to_string(kProbeIndexBytes) + "\n";
  for (size_t i = 0; i < safetensors.size(); ++i) {
    const HubFile& file = *safetensors[i];
    // The path goes in twice: percent-encoded with its slashes kept for the URL, and raw as the
    // name at the end of the probe line.
    script += "st " + std::to_string(i) + " " + std::to_string(file.size) + " " +
              shell_quote(url_quote(file.path, true)) + " " + shell_quote(file.path) + " &\n";
    // With kAtOnce at 8, a wait follows the 8th, 16th and later jobs; the final wait below catches
    // a partial last group, such as jobs 17 to 19 of 19.
    if ((i + 1) % kAtOnce == 0) script += "wait\n";
  }
  script += "wait\n";
  // Tells the reader of the output that safetensors files beyond kProbeMaxFiles were not read.
  if (more) script += "echo __LVX_MORE__\n";
  if (safetensors.empty()) {
    for (const HubFile* file : others) {
      script += "echo " + shell_quote("__LVX_FILE__ " + std::to_string(file->size) + " " + file->path) + "\n";
    }
  }
  // The output loop comes after the final wait, so every o.I file is complete before it is
  // printed.
  return script + kProbeOutput;
}

Json hub_fit(AppState& state, const Server& server, const std::string& name, const std::string& resolve_base,
             const std::vector<HubFile>& files, const std::optional<std::string>& token) {
  // A server in mlx mode gets no estimate.
  if (state.mlx_mode(server)) return nullptr;
  const std::optional<std::string> probe =
      hub_probe_script(url_origin(hub_endpoint(state.settings())), resolve_base, files);
  if (!probe) return nullptr;
  ScriptBatch batch(ScriptBatch::Flow::Independent);
  batch.add(*probe, kProbeSeconds);
  batch.add(GPU_METRICS_SCRIPT, kGpuMetricsLimitSeconds);
  const ScriptOutput run =
      state.runner().run_with_input(server, batch.script(), (token ? *token : std::string()) + "\n", batch.limit_seconds());
  const std::vector<ScriptOutput> outputs = batch.split(run);
  // One output per script is expected; any other count yields null.
  if (outputs.size() != 2) return nullptr;
  // The settings are those a folder of this name would get on this server, so the estimate matches
  // a later launch of the download.
  const VllmSettings vllm = launch_settings_for(state.settings(), server.id, name);
  Result<FitEstimate> estimate = fit_from_reads(vllm, name, outputs[0], outputs[1]);
  if (!estimate) return nullptr;
  return to_json(*estimate);
}

}  // namespace lumivex
