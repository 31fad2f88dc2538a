// The GPU report parsers (NVIDIA and Mac) on any output: every report has
// text fields only and can be shown to the page; a section, when found, is a
// part of the output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "gpu/gpu_report.h"
#include "gpu/mac_report.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"GPU", "APPS", "SMI", "MEM"}) {
    const std::string section = gpu_section(output, name);
    if (!section.empty()) FUZZ_CHECK(output.find(section) != std::string::npos);
  }
  for (const GpuReport& report : {parse_nvidia_report(output), parse_mac_report(output)}) {
    (void)to_json(report).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return 0;
}
