#include "docker/container_plan.h"

#include <QString>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "exec/runner.h"

namespace lumivex {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The port of one listening-socket line: after the first ":" or "." that is
// followed by 2 to 5 digits, white space and then something else (the local
// address column of ss and netstat, "127.0.0.1:8001   0.0.0.0:*"). One pass
// over the line: each candidate's digit and space runs end at the next
// candidate.
std::optional<uint16_t> listening_port_of(std::string_view line) {
  for (size_t at = 0; at < line.size(); ++at) {
    if (line[at] != ':' && line[at] != '.') continue;
    size_t end = at + 1;
    while (end < line.size() && is_digit(line[end]) && end - at <= 6) ++end;
    const size_t digits = end - at - 1;
    if (digits < 2 || digits > 5 || end >= line.size() || !is_space(line[end])) continue;
    size_t next = end;
    while (next < line.size() && is_space(line[next])) ++next;
    if (next == line.size()) return std::nullopt;  // no later candidate can be followed by anything either
    uint32_t number = 0;
    for (size_t i = at + 1; i < end; ++i) number = number * 10 + uint32_t(line[i] - '0');
    if (number > 65535) return std::nullopt;
    return static_cast<uint16_t>(number);
  }
  return std::nullopt;
}


}  // namespace

bool is_valid_container_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxContainerName || !is_ascii_alnum(name.front())) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

namespace {

bool name_taken(const std::string& candidate, const std::vector<ContainerInfo>& containers) {
  for (const ContainerInfo& container : containers) {
    if (container.name == candidate) return true;
  }
  return false;
}

}  // namespace

std::string container_name_for(const std::string& folder, const std::vector<ContainerInfo>& containers) {
  // Full Unicode lower-casing first; every byte of a non-ASCII character then
  // falls outside a-z and 0-9 and joins a run that becomes one dash.
  QString lowered = QString::fromUtf8(folder.data(), qsizetype(folder.size())).toLower();
  std::string lower = lowered.toStdString();
  std::string slug;
  bool in_run = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  const std::string base = slug.empty() ? "model" : slug;

  // A long slug is cut so that the name with its suffix still fits Docker's
  // limit; a dash left at the cut goes too.
  auto with_suffix = [&](const std::string& suffix) {
    std::string head = base.substr(0, kMaxContainerName - suffix.size());
    while (head.size() > 1 && head.back() == '-') head.pop_back();
    return head + suffix;
  };
  std::string candidate = with_suffix("");
  for (int n = 2; name_taken(candidate, containers); ++n) candidate = with_suffix("-" + std::to_string(n));
  return candidate;
}

std::set<uint16_t> parse_listening_ports(const std::string& output) {
  std::set<uint16_t> ports;
  for_each_line(output, [&](std::string_view line) {
    if (line.find("LISTEN") == std::string_view::npos) return;
    if (std::optional<uint16_t> port = listening_port_of(line)) ports.insert(*port);
  });
  return ports;
}

Result<uint16_t> pick_host_port(uint16_t start, uint16_t end, const std::set<uint16_t>& listening,
                                const std::vector<ContainerInfo>& containers) {
  std::set<uint16_t> used = listening;
  for (const ContainerInfo& container : containers) used.insert(container.hostPorts.begin(), container.hostPorts.end());
  if (end < start) return fail("No available host port found.");
  for (uint32_t port = start; port <= end; ++port) {
    if (!used.count(static_cast<uint16_t>(port))) return static_cast<uint16_t>(port);
  }
  return fail("No available host port found.");
}

}  // namespace lumivex
