// UUID texts: the one place that reads the textual forms a server id may take.
//
// Thread-safety: pure functions; call them from any thread.
#pragma once

#include <optional>
#include <string>

namespace lumivex {

// Parses any standard textual UUID form (hyphenated, 32 plain hex digits,
// braces, "urn:uuid:" prefix, either case) into the hyphenated lower-case form.
std::optional<std::string> normalize_uuid(const std::string& text);

}  // namespace lumivex
