// shell_quote on any bytes: /bin/sh, given `printf %s WORD`, prints the text
// back byte for byte. The same for a models directory as shell_dir writes it,
// whose leading "~" the shell turns into HOME. A text with a NUL byte cannot
// be an argument of a process; for it only the form of the word is checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "exec/quoting.h"
#include "exec/spawn.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

namespace {

constexpr const char* kHome = "/fuzz-home";

// What /bin/sh prints for `script`; aborts when the shell fails.
std::string shell_prints(const std::string& script) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", script};
  request.environment = {{"HOME", kHome}};
  request.capture_output = true;
  Result<SpawnedProcess> process = spawn_process(request);
  FUZZ_CHECK(process.has_value());
  ProcessOutcome outcome = run_process(std::move(*process), 30);
  if (outcome.end != ProcessOutcome::End::Exited || outcome.exit_code != 0) {
    std::fprintf(stderr, "sh failed (%d): %s\n", outcome.exit_code, outcome.err.c_str());
    FUZZ_CHECK(false);
  }
  return outcome.out;
}

// The word is one single-quoted run; a quote inside is only ever written '\''.
void check_form(const std::string& text, const std::string& word) {
  FUZZ_CHECK(word.size() >= 2 && word.front() == '\'' && word.back() == '\'');
  std::string inner = word.substr(1, word.size() - 2);
  std::string unescaped;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\'') {
      FUZZ_CHECK(inner.compare(i, 4, "'\\''") == 0);
      unescaped += '\'';
      i += 3;
    } else {
      unescaped += inner[i];
    }
  }
  FUZZ_CHECK(unescaped == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string word = shell_quote(text);
  check_form(text, word);
  if (text.find('\0') != std::string::npos) return 0;

  Result<std::string> dir_word = shell_dir(text);
  std::string script = "printf %s " + word;
  if (dir_word) script += "; printf '\\000'; printf %s " + *dir_word;
  const std::string printed = shell_prints(script);
  if (!dir_word) {
    FUZZ_CHECK(printed == text);
    return 0;
  }
  const size_t nul = printed.find('\0');
  FUZZ_CHECK(nul != std::string::npos);
  FUZZ_CHECK(printed.substr(0, nul) == text);

  // The directory the shell sees: trimmed, without trailing slashes, a
  // leading "~" (alone or before "/") read as HOME.
  std::string dir = trim_whitespace(text);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir == "~" || dir.rfind("~/", 0) == 0) dir = kHome + dir.substr(1);
  FUZZ_CHECK(printed.substr(nul + 1) == dir);
  return 0;
}
