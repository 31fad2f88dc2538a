// The readers of what the Hub and a server say about a repository, on any
// input: the records of a Hub script are taken apart within the text, every
// file a tree page gives has a path that is safe to create and a checksum of
// 64 lower-case hex digits or none, and a revision's commit is 40 of them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "commands/hub_api.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

namespace {

bool lower_hex(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::map<std::string, std::string> facts;
  Result<std::vector<HubResponse>> responses = parse_hub_responses(text, facts);
  if (responses) {
    size_t total = 0;
    for (const HubResponse& r : *responses) total += r.headers.size() + r.body.size() + r.curlError.size();
    FUZZ_CHECK(total <= text.size());
  }

  std::vector<HubFile> files;
  if (parse_tree_page(text, files)) {
    for (const HubFile& file : files) {
      FUZZ_CHECK(is_safe_repo_path(file.path));
      FUZZ_CHECK(file.sha256.empty() || lower_hex(file.sha256, 64));
    }
  }

  Result<HubRevision> revision = parse_revision_info(text);
  if (revision) FUZZ_CHECK(lower_hex(revision->sha, 40));

  (void)next_page_link(text);
  (void)header_value(text, "X-Error-Code");
  (void)hub_error_text(404, text, "o/m", "https://huggingface.co");
  return 0;
}
