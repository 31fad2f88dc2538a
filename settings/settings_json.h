// The JSON form of the settings records: strict reading and writing with keys
// in their fixed order. The defaults, the checks applied before a save and the
// normalisation of the selection are in settings.h.
//
// Every function here is a pure function of its arguments and may be called
// from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "settings/settings.h"

namespace lumivex {

// The JSON value of a text that holds one value and nothing else but
// whitespace; a key given twice in any object makes the text invalid (a
// plain parse would silently keep one of the two values).
Result<Json> parse_json_text(const std::string& text);

// The settings read from a JSON text that must hold one object and nothing
// else but whitespace. A key given twice, a wrong type, an integer outside
// 0..65535, a missing required key, a bad UUID or any JSON error makes the
// whole text invalid; the error names the offending place. Unknown keys are
// dropped; ids come back hyphenated lower-case.
Result<Settings> parse_settings_text(const std::string& text);

// The settings read from an already parsed JSON value by the same rules
// (duplicate keys can no longer be seen at this stage).
Result<Settings> settings_from_json(const Json& value);

// The JSON object of a record, keys in their fixed order.
Json settings_to_json(const Settings& settings);
Json server_to_json(const Server& server);
Json platform_info_to_json(const PlatformInfo& info);

// The exact text of servers.json: two-space pretty print, "[]" for an empty
// list, texts kept as UTF-8, no newline after the closing brace.
std::string settings_file_text(const Settings& settings);

}  // namespace lumivex
