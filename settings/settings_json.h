// The JSON form of the settings records: strict reading, writing with keys in
// their fixed order, the defaults, the checks applied before a save and the
// normalisation of the selection.
//
// Every function here is a pure function of its arguments (default_settings
// only draws a fresh random id) and may be called from any thread.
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

// The vLLM and MLX settings used when a record has none.
VllmSettings default_vllm_settings();
MlxSettings default_mlx_settings();

// The settings of a first start: one local server "This Computer" with a
// fresh random (version 4) id, selected, and the default vLLM and MLX settings.
Settings default_settings();

// A Hub address as it is stored: "http://" or "https://", a host name, IPv4
// or bracketed IPv6 address, an optional port and an optional path of
// unreserved URL characters, any trailing "/" removed; "" for the public Hub
// (given in any of those spellings). nullopt when the text is no such
// address (user info, a query, white space, quotes or control characters are
// refused: the address reaches curl on the servers).
std::optional<std::string> normalize_hub_endpoint(const std::string& text);

// A fresh random version 4 UUID, hyphenated lower-case.
std::string new_uuid_v4();

// Success, or the first failed check as the text the page shows:
// "{label}: {message}" for a server ("Server" labels a server with an empty
// name), "Port range is invalid." for the vLLM port range. The error is
// InvalidField, its field the key's JSON Pointer in the record
// ("/servers/1/hostname", "/vllm/portRangeStart").
Status validate_settings(const Settings& settings);

// The settings with a selection that names an existing server: kept when a
// server has that id, else the first server's id, else none.
Settings normalize_selection(Settings settings);

}  // namespace lumivex
