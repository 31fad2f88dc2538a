#include "exec/script_batch.h"

#include <algorithm>
#include <random>
#include <string_view>

#include "base/text.h"
#include "exec/quoting.h"

namespace lumivex {

namespace {

constexpr std::string_view kHeader = ": __LVX_BATCH__ ";

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<uint32_t> digit(0, 15);
  std::string token;
  for (int i = 0; i < 24; ++i) token += "0123456789abcdef"[digit(device)];
  return token;
}

bool is_token(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The text that ends part `marker`'s line and prints its marker line.
std::string part_trailer(const std::string& marker) {
  return " ) 2>&1; s=$?; printf '\\n%s %s\\n' '" + marker + "' \"$s\"\n";
}

constexpr std::string_view kPartOpening = "( eval ";
constexpr std::string_view kGuard = "[ \"$s\" -eq 0 ] || exit \"$s\"\n";

// The text shell_quote made `word` from, or nothing when `word` is not a
// whole single-quoted word of that form.
std::optional<std::string> unquote(std::string_view word) {
  if (word.size() < 2 || word.front() != '\'' || word.back() != '\'') return std::nullopt;
  std::string text;
  std::string_view inner = word.substr(1, word.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\'') {
      text += inner[i];
    } else if (inner.substr(i, 4) == "'\\''") {
      text += '\'';
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return text;
}

// An exit status as the marker line prints it: 0 to 255.
std::optional<int> read_status(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value <= 255 ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

ScriptBatch::ScriptBatch(Flow flow) : flow_(flow), token_(random_token()) {}

void ScriptBatch::add(std::string script, uint64_t limit_seconds) {
  parts_.push_back({std::move(script), limit_seconds});
}

std::string ScriptBatch::marker(size_t index) const { return "__LVX_" + token_ + "_" + std::to_string(index) + "__"; }

namespace {

const char* flow_name(ScriptBatch::Flow flow) {
  switch (flow) {
    case ScriptBatch::Flow::Independent: return "independent";
    case ScriptBatch::Flow::UntilFailure: return "until-failure";
    case ScriptBatch::Flow::Concurrent: return "concurrent";
  }
  return "independent";
}

// A concurrent part is a shell function, defined on a line of its own that
// ends with its marker, so that both run paths below share one copy of it.
std::string function_name(size_t index) { return "__lvx_part_" + std::to_string(index); }
constexpr std::string_view kFunctionOpening = "() { eval ";
std::string function_trailer(const std::string& marker) { return "; } # " + marker + "\n"; }

}  // namespace

std::string ScriptBatch::script() const {
  // The header names the token, the number of parts and the flow; the shell
  // reads it as the no-op command ":".
  std::string script = std::string(kHeader) + token_ + " " + std::to_string(parts_.size()) + " " +
                       flow_name(flow_) + "\n";
  if (flow_ == Flow::Concurrent) return script + concurrent_body();
  for (size_t i = 0; i < parts_.size(); ++i) {
    // Through eval, a part is parsed on its own: a syntax error in it, or a
    // last line that is a comment, cannot reach the parts around it.
    script += std::string(kPartOpening) + shell_quote(parts_[i].script) + part_trailer(marker(i));
    if (flow_ == Flow::UntilFailure && i + 1 < parts_.size()) script += kGuard;
  }
  return script;
}

std::string ScriptBatch::concurrent_body() const {
  std::string body;
  for (size_t i = 0; i < parts_.size(); ++i) {
    body += function_name(i) + std::string(kFunctionOpening) + shell_quote(parts_[i].script) +
            function_trailer(marker(i));
  }
  // The parts run as one pipeline, every part at once, the last part's
  // output buffered in the pipe until the parts before it have printed:
  //   { part 2 } | { { part 1 } | { part 0; cat; }; cat; }
  // prints part 0, then part 1's output, then part 2's, each followed by its
  // marker line. A part that prints more than a pipe holds waits for its
  // turn. No part reads the pipe meant for another: each reads the null
  // device.
  auto run = [&](size_t i) {
    return "( " + function_name(i) + " ) </dev/null 2>&1; s=$?; printf '\\n%s %s\\n' '" + marker(i) + "' \"$s\"";
  };
  if (parts_.empty()) return body;
  std::string pipeline = run(0);
  for (size_t i = 1; i < parts_.size(); ++i) {
    pipeline = "{ " + run(i) + "; } | { " + pipeline + "; cat; }";
  }
  return body + pipeline + "\n";
}

uint64_t ScriptBatch::limit_seconds() const {
  uint64_t total = 0;
  for (const Part& part : parts_) {
    total = flow_ == Flow::Concurrent ? std::max(total, part.limit_seconds) : total + part.limit_seconds;
  }
  return total;
}

std::vector<ScriptOutput> ScriptBatch::split(const ScriptOutput& run, const std::string& seen) const {
  // After a time-out, a read error or a failed start the runner's output is
  // its own message; what the parts printed is in `seen`.
  const bool whole = run.end == RunEnd::Exited || run.end == RunEnd::Signalled;
  const std::string_view text = whole ? std::string_view(run.output) : std::string_view(seen);
  std::vector<ScriptOutput> outputs;
  size_t pos = 0;
  for (size_t i = 0; i < parts_.size(); ++i) {
    // The marker line follows the line feed the trailer prints before it.
    const std::string needle = "\n" + marker(i) + " ";
    const size_t at = text.find(needle, pos);
    std::optional<int> status;
    size_t line_end = std::string_view::npos;
    if (at != std::string_view::npos) {
      const size_t status_at = at + needle.size();
      line_end = text.find('\n', status_at);
      if (line_end != std::string_view::npos) status = read_status(text.substr(status_at, line_end - status_at));
    }
    if (!status) {
      // The run ended during this part: it and every later part get the
      // run's failure (a part that ran alone on a broken connection would
      // have seen the same).
      ScriptOutput failure;
      if (whole) {
        failure.output = std::string(text.substr(pos));
        failure.end = run.end;
        failure.code = run.end == RunEnd::Exited && run.code != 0 ? run.code : -1;
      } else {
        failure = run;
      }
      outputs.push_back(failure);
      if (flow_ != Flow::UntilFailure) {
        while (outputs.size() < parts_.size()) outputs.push_back(failure);
      }
      return outputs;
    }
    outputs.push_back({std::string(text.substr(pos, at - pos)), *status, RunEnd::Exited});
    pos = line_end + 1;
    if (flow_ == Flow::UntilFailure && *status != 0) break;
  }
  return outputs;
}

ScriptBatch::Joined ScriptBatch::join(const std::vector<ScriptOutput>& parts) const {
  Joined joined;
  for (size_t i = 0; i < parts.size() && i < parts_.size(); ++i) {
    const ScriptOutput& part = parts[i];
    if (part.end != RunEnd::Exited) {
      joined.run = part;
      if (part.end == RunEnd::Signalled) joined.run.output = joined.seen + part.output;
      return joined;
    }
    joined.seen += part.output + "\n" + marker(i) + " " + std::to_string(part.code) + "\n";
    if (flow_ == Flow::UntilFailure && part.code != 0) {
      joined.run = {joined.seen, part.code, RunEnd::Exited};
      return joined;
    }
  }
  joined.run = {joined.seen, 0, RunEnd::Exited};
  return joined;
}

std::optional<ScriptBatch> ScriptBatch::from_script(const std::string& script) {
  if (!script.starts_with(kHeader)) return std::nullopt;
  const size_t header_end = script.find('\n');
  if (header_end == std::string::npos) return std::nullopt;
  const std::string_view header = std::string_view(script).substr(kHeader.size(), header_end - kHeader.size());
  const size_t first_space = header.find(' ');
  const size_t second_space = header.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  const std::string_view flow_text = header.substr(second_space + 1);
  std::optional<Flow> flow;
  for (Flow candidate : {Flow::Independent, Flow::UntilFailure, Flow::Concurrent}) {
    if (flow_text == flow_name(candidate)) flow = candidate;
  }
  if (!flow) return std::nullopt;
  ScriptBatch batch(*flow);
  if (!is_token(header.substr(0, first_space))) return std::nullopt;
  batch.token_ = std::string(header.substr(0, first_space));
  const std::optional<int> count = read_status(header.substr(first_space + 1, second_space - first_space - 1));
  if (!count) return std::nullopt;
  size_t pos = header_end + 1;
  for (int i = 0; i < *count; ++i) {
    const std::string opening = *flow == Flow::Concurrent ? function_name(size_t(i)) + std::string(kFunctionOpening)
                                                          : std::string(kPartOpening);
    const std::string trailer = *flow == Flow::Concurrent ? function_trailer(batch.marker(size_t(i)))
                                                          : part_trailer(batch.marker(size_t(i)));
    if (script.compare(pos, opening.size(), opening) != 0) return std::nullopt;
    pos += opening.size();
    const size_t end = script.find(trailer, pos);
    if (end == std::string::npos) return std::nullopt;
    std::optional<std::string> part = unquote(std::string_view(script).substr(pos, end - pos));
    if (!part) return std::nullopt;
    batch.add(std::move(*part), 0);
    pos = end + trailer.size();
    if (script.compare(pos, kGuard.size(), kGuard) == 0) pos += kGuard.size();
  }
  return batch;
}

std::vector<ScriptOutput> run_batch(Runner& runner, const Server& server, const ScriptBatch& batch,
                                    const std::string& input) {
  if (!input.empty()) return batch.split(runner.run_with_input(server, batch.script(), input, batch.limit_seconds()));
  // The parts' output must be whole to be split: past the runner's cap the
  // run is stopped, and `seen` keeps no more than that either, so that the
  // parts that finished before it keep their results and the others fail.
  const size_t cap = runner.output_cap();
  std::string seen;
  bool past_cap = false;
  ScriptOutput run = runner.run_streaming(
      server, batch.script(), batch.limit_seconds(),
      [&](const std::string& piece) {
        if (past_cap) return;
        // Keep what fits: the piece that crosses the cap may still hold the
        // end of parts that finished before it.
        const size_t room = cap - std::min(cap, seen.size());
        seen.append(piece, 0, std::min(room, piece.size()));
        if (piece.size() > room) past_cap = true;
      },
      StreamKeep::Whole);
  // A runner that ran on past the cap has no whole output to split either.
  if (past_cap && (run.end == RunEnd::Exited || run.end == RunEnd::Signalled)) {
    run = {output_too_large_message(cap), -1, RunEnd::OutputTooLarge};
  }
  return batch.split(run, run.end == RunEnd::Exited ? std::string() : decode_utf8_lossy(seen));
}

}  // namespace lumivex
