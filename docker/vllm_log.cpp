#include "docker/vllm_log.h"

#include <vector>

#include "base/text.h"
#include "docker/vllm_log_rules.h"

namespace lumivex {
namespace {

using vllm_log::Phase;
using vllm_log::Rule;

// Longest part of a line that is matched; the messages start well within it.
constexpr size_t kScannedLineBytes = 4096;
constexpr size_t kCauseBytes = 300;

// Where in the start-up an out-of-memory error happened, from the lines and
// traceback frames around it: the phase a line marks, or Unknown. Weights
// loaded ends the weights phase.
Phase phase_marked(std::string_view line, bool* weights_done) {
  if (contains(line, "Capturing CUDA graph") || contains(line, "Capturing cudagraphs") ||
      contains(line, "capture_model") || contains(line, "torch/cuda/graphs.py") || contains(line, "capture_end"))
    return Phase::Graphs;
  if (contains(line, "_dummy_sampler_run") || contains(line, "warming up sampler")) return Phase::Sampler;
  if (contains(line, "profile_run") || contains(line, "determine_available_memory") ||
      contains(line, "determine_num_available_blocks"))
    return Phase::Profile;
  if (contains(line, "Loading weights took") || contains(line, "Model loading took") ||
      contains(line, "Loading model weights took")) {
    *weights_done = true;
    return Phase::Unknown;
  }
  if (contains(line, "Starting to load model") || contains(line, "load_weights") || contains(line, "in load_model") ||
      contains(line, "weight_loader"))
    return Phase::Weights;
  return Phase::Unknown;
}

// The index of the first of the rule's needles that `line` holds (the
// earlier needles name the cause more plainly), or -1.
int match(const Rule& rule, std::string_view line) {
  if (!rule.also.empty() && !contains(line, rule.also)) return -1;
  if (!rule.unless.empty() && contains(line, rule.unless)) return -1;
  for (size_t i = 0; i < rule.needles.size(); ++i) {
    if (!rule.needles[i].empty() && contains(line, rule.needles[i])) return static_cast<int>(i);
  }
  return -1;
}

// Traceback frames and the source lines under them.
bool is_frame(std::string_view line) {
  return line.starts_with("File \"") || contains(line, " File \"") || line.starts_with("raise ") ||
         line.starts_with("return ") || line.find_first_not_of("^~ ") == std::string_view::npos;
}

// Lines that only report that something failed elsewhere: never the root
// cause line unless they repeat it.
bool is_wrapper(std::string_view line) {
  for (std::string_view text :
       {"Engine core initialization failed", "See root cause above", "EngineCore failed to start",
        "WorkerProc failed to start", "WorkerProc hit an exception", "EngineCore hit an exception",
        "Engine process failed to start", "Worker failed with error", "Exception in worker",
        "Traceback (most recent call last)", "The above exception was the direct cause",
        "During handling of the above exception", "Worker proc", "died unexpectedly", "Error executing method",
        "This might cause deadlock"}) {
    if (contains(line, text)) return true;
  }
  return false;
}

bool is_error_like(std::string_view line) {
  return contains(line, "Error") || contains(line, "error:") || contains(line, "Exception") ||
         contains(line, "ERROR") || contains(line, "error response");
}

// The line without vLLM's level and time lead: "ERROR 12-17 02:31:09
// [core.py:708] " and the older "ERROR 03-26 05:25:01 engine.py:389] ".
std::string without_level(const std::string& line) {
  for (std::string_view level : {"DEBUG ", "INFO ", "WARNING ", "ERROR ", "CRITICAL "}) {
    if (!line.starts_with(level)) continue;
    const size_t close = line.find("] ", level.size());
    if (close == std::string::npos || close > 90) continue;
    const std::string_view date(line.data() + level.size(), close - level.size());
    // "MM-DD HH:MM:SS " starts the lead.
    if (date.size() > 15 && date[2] == '-' && date[5] == ' ' && date[8] == ':') return line.substr(close + 2);
  }
  return line;
}

std::string cut(std::string text) { return cut_utf8(std::move(text), kCauseBytes); }

// The cause named by a line: a wrapper that repeats it ("Exception in worker
// X while processing method init_device: <cause>, Traceback (most recent
// call last):") gives only the part that names it.
std::string cause_of(std::string line) {
  if (const size_t method = line.find("while processing method "); method != std::string::npos) {
    if (const size_t colon = line.find(": ", method); colon != std::string::npos) line.erase(0, colon + 2);
  }
  if (const size_t trace = line.find("Traceback (most recent call last)"); trace != std::string::npos && trace > 0) {
    line.erase(trace);
    while (!line.empty() && (line.back() == ' ' || line.back() == ',')) line.pop_back();
  }
  return cut(std::move(line));
}

}  // namespace

std::string LogFix::text() const { return value.empty() ? option : option + " " + value; }

std::string plain_log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1B) {
      ++i;
      if (i < line.size() && line[i] == '[') {
        // CSI: parameters and intermediates, then one final byte.
        ++i;
        while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x20 &&
               static_cast<unsigned char>(line[i]) <= 0x3F)
          ++i;
        if (i < line.size()) ++i;
      } else if (i < line.size() && line[i] == ']') {
        // OSC: up to BEL or ESC backslash.
        ++i;
        while (i < line.size() && line[i] != '\a' && line[i] != 0x1B) ++i;
        if (i < line.size() && line[i] == 0x1B) ++i;
        if (i < line.size()) ++i;
      } else if (i < line.size()) {
        ++i;
      }
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      ++i;
      continue;
    }
    out.push_back(line[i]);
    ++i;
  }
  // "(EngineCore_DP0 pid=123) ", "(VllmWorker rank=0 pid=9) ", several in a
  // row when processes' output interleaves, PyTorch's "[rank0]: ", and
  // the time stamp of "docker logs -t" ("2024-02-08T08:40:56.161618385Z ").
  size_t start = out.find_first_not_of(" \t");
  if (start != std::string::npos && out.size() - start > 21 && out[start + 4] == '-' && out[start + 10] == 'T' &&
      out[start + 13] == ':') {
    const size_t space = out.find(' ', start);
    if (space != std::string::npos && space - start <= 36 && out[space - 1] == 'Z')
      start = out.find_first_not_of(" \t", space);
  }
  for (int prefixes = 0; start != std::string::npos && prefixes < 4; ++prefixes) {
    if (out[start] == '(') {
      const size_t close = out.find(')', start);
      const size_t pid = out.find(" pid=", start);
      if (close == std::string::npos || close - start >= 80 || pid == std::string::npos || pid >= close) break;
      bool digits = close > pid + 5;
      for (size_t k = pid + 5; k < close; ++k) digits = digits && out[k] >= '0' && out[k] <= '9';
      if (!digits) break;
      start = out.find_first_not_of(" \t", close + 1);
    } else if (out.compare(start, 5, "[rank") == 0) {
      const size_t close = out.find("]:", start);
      if (close == std::string::npos || close - start > 12) break;
      start = out.find_first_not_of(" \t", close + 2);
    } else {
      break;
    }
  }
  if (start == std::string::npos) return "";
  return out.substr(start);
}

namespace {

// The line a rule matched last with its best needle (-1: none yet), the phase
// of the start-up at that line and whether it only repeats the cause.
struct Best {
  std::string line;
  int needle = -1;
  Phase phase = Phase::Unknown;
  bool from_wrapper = false;
};

}  // namespace

LogDiagnosis diagnose_vllm_log(std::string_view log) {
  // The last line matching each rule with its best needle, the phase of the
  // start-up at that line, the last error-like line and the last line that
  // are neither wrapper nor frame, and the last non-blank line.
  const std::span<const Rule> rules = vllm_log::rules();
  std::vector<Best> best(rules.size());
  std::string last_error, last_line, last_any;
  Phase phase = Phase::Unknown;

  for_each_line(log, [&](std::string_view raw) {
    if (raw.size() > kScannedLineBytes) raw = raw.substr(0, kScannedLineBytes);
    const std::string line = without_level(plain_log_line(raw));
    if (is_blank(line)) return;
    last_any = line;
    bool weights_done = false;
    const Phase marked = phase_marked(line, &weights_done);
    if (weights_done) phase = Phase::Unknown;
    if (marked > phase) phase = marked;
    if (is_frame(line)) return;
    const bool wrapper = is_wrapper(line);
    if (!wrapper) {
      last_line = line;
      if (is_error_like(line)) last_error = line;
    }
    for (size_t r = 0; r < rules.size(); ++r) {
      const int needle = match(rules[r], line);
      if (needle < 0) continue;
      // A wrapper that repeats the cause ("Exception in worker ... while
      // processing method init_device: <cause>") is taken only when no plain
      // line names it as well.
      Best& b = best[r];
      const bool better = b.needle < 0 || needle < b.needle || (needle == b.needle && (!wrapper || b.from_wrapper));
      if (!better) continue;
      b = Best{line, needle, phase, wrapper};
    }
  });

  for (size_t r = 0; r < rules.size(); ++r) {
    if (best[r].needle < 0) continue;
    vllm_log::Remedy remedy = rules[r].remedy(vllm_log::Seen{best[r].line, best[r].phase});
    return {cause_of(best[r].line), std::move(remedy.hint), std::string(rules[r].kind), std::move(remedy.fix)};
  }
  if (!last_error.empty()) {
    return {cut(last_error),
            "Lumivex does not know this failure: read the container's log (Logs) around this line.",
            "",
            std::nullopt};
  }
  return {cut(last_line.empty() ? last_any : last_line), std::nullopt, "", std::nullopt};
}

}  // namespace lumivex
