// The container name planned for a model folder, whose name comes from the
// server's listing: for any folder name and any names already taken (one per
// line after the first, the folder's), the name is a valid Docker container
// name that no listed container has.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "docker/container_plan.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string folder = input.substr(0, newline);
  std::vector<ContainerInfo> containers;
  for (size_t start = newline; start != std::string::npos && start < input.size();) {
    const size_t end = input.find('\n', start + 1);
    ContainerInfo container;
    container.name = input.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    containers.push_back(std::move(container));
    start = end;
  }
  const std::string name = container_name_for(folder, containers);
  FUZZ_CHECK(is_valid_container_name(name));
  for (const ContainerInfo& container : containers) FUZZ_CHECK(container.name != name);
  return 0;
}
