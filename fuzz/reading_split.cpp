// The cutting of a reading session's output into readings, on any bytes:
// fed whole or in pieces of any size it hands over the same readings and the
// same dropped ones, never holds much more than its cap, and what it hands
// over never outgrows what came in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/reading_session.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

namespace {

std::vector<std::string> split(std::string_view bytes, size_t step, size_t cap) {
  ReadingSplitter splitter("E", cap);
  std::vector<std::string> got;
  for (size_t at = 0; at < bytes.size(); at += step) {
    splitter.feed(bytes.substr(at, step), [&](Result<std::string> r) { got.push_back(r ? "+" + *r : "-"); });
    FUZZ_CHECK(splitter.held() <= cap + 3 + step);
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = size_t(data[0] % 17) + 1;
  const size_t cap = size_t(data[1] % 64);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string> whole = split(bytes, bytes.size() + 1, cap);
  FUZZ_CHECK(split(bytes, step, cap) == whole);
  size_t handed = 0;
  for (const std::string& reading : whole) {
    FUZZ_CHECK(reading.size() <= cap + 1);
    handed += reading.size() - 1;
  }
  FUZZ_CHECK(handed <= bytes.size());
  return 0;
}
