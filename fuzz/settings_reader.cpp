// The settings reader on any text: a text it accepts is written back as the
// settings file and read again to the same record, and that file text is a
// fixed point (writing the record read from it gives it again).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "settings/settings_json.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Result<Settings> read = parse_settings_text(text);
  if (!parse_json_text(text)) FUZZ_CHECK(!read);
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    return 0;
  }
  const std::string written = settings_file_text(*read);
  Result<Settings> again = parse_settings_text(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *read);
  FUZZ_CHECK(settings_file_text(*again) == written);

  // The checks before a save and the selection repair take any record read.
  (void)validate_settings(*read);
  Settings normalized = normalize_selection(*read);
  if (normalized.selectedServerId) {
    bool named = false;
    for (const Server& server : normalized.servers) named = named || server.id == *normalized.selectedServerId;
    FUZZ_CHECK(named);
  } else {
    FUZZ_CHECK(normalized.servers.empty());
  }
  return 0;
}
