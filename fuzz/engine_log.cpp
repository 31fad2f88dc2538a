// The reading of a container's log as Docker's API sends it, and of the
// hex dump it crosses the server's shell in, on any bytes: neither keeps
// more than its cap or more than came in; text framed and dumped comes back
// the same; and no such log moves the state Docker's answer gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "docker/engine_api.h"
#include "docker/model_status.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cap = size_t(data[0]) * 4;
  const size_t step = size_t(data[1] % 31) + 1;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 2, size - 2);

  for (bool tty : {false, true}) {
    const std::string text = engine_log_text(raw, tty, cap);
    FUZZ_CHECK(text.size() <= cap && text.size() <= raw.size());
    if (tty) FUZZ_CHECK(raw.substr(raw.size() - text.size()) == text);
  }
  const std::string bytes = bytes_of_hex_dump(raw, cap);
  FUZZ_CHECK(bytes.size() <= cap && bytes.size() <= raw.size() / 2);

  // The input cut into frames of `step` bytes, alternating stdout and
  // stderr, then dumped as od prints it, comes back whole (its last `cap`
  // bytes).
  std::string framed;
  for (size_t at = 0; at < raw.size(); at += step) {
    const std::string_view part = raw.substr(at, step);
    const uint32_t n = static_cast<uint32_t>(part.size());
    framed += std::string{char(1 + (at / step) % 2), 0, 0, 0, char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    framed += part;
  }
  std::string dump;
  for (size_t i = 0; i < framed.size(); ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, " %02x", static_cast<unsigned char>(framed[i]));
    dump += pair;
    if (i % 16 == 15) dump += '\n';
  }
  const std::string back = engine_log_text(bytes_of_hex_dump(dump, framed.size()), false, cap);
  FUZZ_CHECK(back == raw.substr(raw.size() > cap ? raw.size() - cap : 0));

  // The state reader with that dump as a container's API log: no log
  // moves the state Docker's answer gives, and any whole output reads or fails.
  const std::string marker = "__MS0000000000000000__";
  const std::string answer =
      R"({"Name":"/m","State":{"Status":"exited","Running":false,"ExitCode":1,"StartedAt":"2025-12-17T19:31:20Z"}})";
  Result<std::vector<ModelStatus>> read =
      parse_model_status(marker + " state m\n" + answer + "\n" + marker + " logx\n" + dump, marker);
  FUZZ_CHECK(read && !read->empty() && read->front().name == "m" && read->front().state == ModelState::Failed &&
             read->front().exitCode == 1);
  (void)parse_model_status(std::string(raw), marker);
  return 0;
}
