// The JSON type used everywhere: nlohmann's ordered_json keeps keys in the
// order they were inserted, so records go out with their keys in the order
// the page and the settings file expect.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace lumivex {
using Json = nlohmann::ordered_json;

// The value of `value` as JSON, or null when it has none.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
}  // namespace lumivex
