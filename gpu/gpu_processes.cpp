/*
 * Builds the lookup from GPU process to container out of the script's CONTAINERS and PIDS lines.
 * The constructor keeps well-formed containers and, per pid, an ancestor chain and its cgroup
 * lines. of() tries the chain first and falls back to the cgroups.
 */
#include "gpu/gpu_processes.h"

#include "base/text.h"
#include "gpu/gpu_text.h"

namespace lumivex {

namespace {

// A process id: a whole number up to 10^12.
std::optional<long long> pid_of(std::string_view word) {
  return whole_metric_number(parse_metric_number(word), 1e12);
}

}  // namespace

ProcessContainers::ProcessContainers(const std::vector<std::string_view>& container_lines,
                                     const std::vector<std::string_view>& pid_lines) {
  for (std::string_view line : container_lines) {
    std::vector<std::string> words = split_on(line, ' ');
    if (words.size() != 3) continue;
    std::optional<long long> pid = pid_of(words[0]);
    // A pid of 0 is no process, and an id under 12 characters is passed over.
    if (!pid || *pid == 0 || words[1].size() < 12) continue;
    std::string name = words[2];
    // Names come as "/NAME"; a bare "/" leaves an empty name, which is skipped.
    if (name.starts_with("/")) name.erase(0, 1);
    if (name.empty()) continue;
    containers_.push_back({*pid, words[1], name});
  }
  for (std::string_view line : pid_lines) {
    if (line.starts_with("cgroup ")) {
      std::string_view rest = line.substr(7);
      size_t space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      if (std::optional<long long> pid = pid_of(rest.substr(0, space))) {
        // Every cgroup line of a pid is kept, whether or not that pid has a chain line.
        trails_[*pid].cgroups.emplace_back(rest.substr(space + 1));
      }
      continue;
    }
    std::vector<long long> chain;
    for (const std::string& word : split_on(line, ' ')) {
      std::optional<long long> pid = pid_of(word);
      if (!pid) {
        // One bad word discards the whole chain, so a partial chain never maps a process.
        chain.clear();
        break;
      }
      chain.push_back(*pid);
    }
    // The first pid is the process itself and keys its trail; a later chain for the same pid
    // replaces the earlier one.
    if (!chain.empty()) trails_[chain.front()].chain = std::move(chain);
  }
}

std::optional<std::string> ProcessContainers::of(long long pid) const {
  auto trail = trails_.find(pid);
  // A pid without a trail, or a run with no containers, has no container.
  if (trail == trails_.end() || containers_.empty()) return std::nullopt;
  for (long long ancestor : trail->second.chain) {
    for (const Container& container : containers_) {
      if (container.main_pid == ancestor) return container.name;
    }
  }
  for (const std::string& cgroup : trail->second.cgroups) {
    for (const Container& container : containers_) {
      // Only full ids are matched, so a 12-character short id never matches a cgroup line by
      // substring.
      if (container.id.size() >= 64 && contains(cgroup, container.id)) return container.name;
    }
  }
  return std::nullopt;
}

}  // namespace lumivex
