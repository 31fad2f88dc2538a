// The vLLM log reader on any text: the cause is short, a known cause always
// comes with its hint, a fix only with a known cause, and the answer is the
// same whether lines end in "\n" or "\r\n".
#include <cstddef>
#include <cstdint>
#include <string>

#include "docker/vllm_log.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string log(reinterpret_cast<const char*>(data), size);
  const LogDiagnosis found = diagnose_vllm_log(log);
  FUZZ_CHECK(found.cause.size() <= 304);
  FUZZ_CHECK(found.kind.empty() || found.hint.has_value());
  FUZZ_CHECK(!found.fix || !found.kind.empty());
  if (found.fix) FUZZ_CHECK(found.fix->text().size() < 64);
  if (log.find('\r') == std::string::npos) {
    std::string crlf;
    for (char c : log) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    FUZZ_CHECK(diagnose_vllm_log(crlf) == found);
  }
  return 0;
}
