#include "docker/container_plan.h"

#include <QString>
#include <regex>

#include "base/text_scan.h"
#include "exec/runner.h"

namespace lumivex {

bool is_valid_container_name(const std::string& name) {
  static const std::regex pattern("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$");
  return std::regex_match(name, pattern);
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

  std::string candidate = base;
  for (int n = 2; name_taken(candidate, containers); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

std::set<uint16_t> parse_listening_ports(const std::string& output) {
  static const std::regex port_pattern(R"([:.](\d{2,5})\s+\S+)");
  std::set<uint16_t> ports;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.find("LISTEN") == std::string::npos) continue;
    std::smatch match;
    if (!std::regex_search(line, match, port_pattern)) continue;
    unsigned long number = std::stoul(match[1].str());
    if (number <= 65535) ports.insert(static_cast<uint16_t>(number));
  }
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
