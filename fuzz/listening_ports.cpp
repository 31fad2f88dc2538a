// The listening-port reader on any output of ss or netstat: lines are read
// one by one (the ports of the whole output are the union of each line's),
// each port found is written in a LISTEN line, and a port picked around the
// ports found is free and in range.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "docker/container_plan.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  const std::set<uint16_t> ports = parse_listening_ports(output);

  std::set<uint16_t> by_line;
  std::string listen_lines;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    const std::set<uint16_t> found = parse_listening_ports(line);
    FUZZ_CHECK(found.size() <= 1);
    if (!found.empty()) {
      FUZZ_CHECK(line.find("LISTEN") != std::string::npos);
      FUZZ_CHECK(line.find(std::to_string(*found.begin())) != std::string::npos);
    }
    by_line.insert(found.begin(), found.end());
    start = end + 1;
  }
  FUZZ_CHECK(by_line == ports);

  if (!ports.empty()) {
    const uint16_t low = *ports.begin();
    const uint16_t high = *ports.rbegin();
    Result<uint16_t> picked = pick_host_port(low, high, ports, {});
    if (picked) FUZZ_CHECK(*picked >= low && *picked <= high && !ports.count(*picked));
    else FUZZ_CHECK(ports.size() == size_t(high - low) + 1);
  }
  return 0;
}
