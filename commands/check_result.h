// CheckResult: the answer of one check of a server (the Dashboard's cards),
// shared by the diagnostics and the model status that decides the model
// check.
//
// Thread-safety: a plain value type.
#pragma once

#include <string>

#include "base/json.h"

namespace lumivex {

// The answer of one check: whether it passed and one line for the user.
struct CheckResult {
  bool ok = false;
  std::string message;
  // For the model check: "ready", "loading" or "failed" when a model
  // container decided the answer; "" otherwise. "loading" is neither good nor
  // bad.
  std::string state = {};
  bool operator==(const CheckResult&) const = default;
};

// The result as the page sees it: keys ok, message, in that order, and state
// when it is not empty.
Json to_json(const CheckResult& result);

}  // namespace lumivex
