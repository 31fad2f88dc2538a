// The JSON type used everywhere: nlohmann's ordered_json keeps keys in the
// order they were inserted, so records go out with their keys in the order
// the page and the settings file expect.
#pragma once

#include <nlohmann/json.hpp>

namespace lumivex {
using Json = nlohmann::ordered_json;
}  // namespace lumivex
