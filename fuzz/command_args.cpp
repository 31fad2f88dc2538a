// The decoding of a command's arguments on any text the page may send: the
// bridge's JSON reader, then the command table's checks. A text the reader
// accepts reads back the same after being written; every call gets exactly
// one answer; and whatever passes the checks can be read by a handler the way
// the application's handlers read it (text keys, an optional unsigned 32-bit
// count, a settings object) without an exception.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/command_table.h"
#include "fuzz/fuzz_check.h"
#include "settings/settings_json.h"

using namespace lumivex;

namespace {

CommandTable& table() {
  static AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, Settings{});
  static CommandTable* commands = [] {
    auto* t = new CommandTable(state);
    t->add({"logs",
            {{"serverId", ArgType::Text}, {"name", ArgType::Text}, {"tail", ArgType::OptionalUInt32}},
            Runs::Sync,
            [](AppState&, const Json& args) -> CommandResult {
              std::string text = args.at("serverId").get<std::string>() + args.at("name").get<std::string>();
              std::optional<uint32_t> tail;
              if (auto it = args.find("tail"); it != args.end() && !it->is_null()) tail = it->get<uint32_t>();
              return Json(tail ? text.size() + *tail : text.size());
            }});
    t->add({"save", {{"settings", ArgType::SettingsObject}}, Runs::Sync,
            [](AppState&, const Json& args) -> CommandResult {
              Result<Settings> decoded = settings_from_json(args.at("settings"));
              if (!decoded) return fail(decoded.error());
              return settings_to_json(*decoded);
            }});
    t->add({"none", {}, Runs::Sync, [](AppState&, const Json&) -> CommandResult { return Json(nullptr); }});
    return t;
  }();
  return *commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Result<Json> decoded = parse_json_text(text);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  Result<Json> again = parse_json_text(decoded->dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *decoded);

  for (const char* name : {"logs", "save", "none", "unknown"}) {
    int answers = 0;
    try {
      table().dispatch(name, *decoded, [&](CommandResult result) {
        ++answers;
        if (!result) FUZZ_CHECK(!result.error().empty());
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "command %s threw: %s\n", name, e.what());
      FUZZ_CHECK(false);
    }
    FUZZ_CHECK(answers == 1);
  }
  return 0;
}
