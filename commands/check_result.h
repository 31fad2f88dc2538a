// CheckResult: the answer of one check of a server (the Dashboard's cards),
// shared by the diagnostics and the model status that decides the model
// check.
//
// Thread-safety: a plain value type.
#pragma once

#include <string>
#include <vector>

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
  // For the model check while a model loads: the model containers it read
  // that are not stopped, which the page follows until none loads.
  std::vector<std::string> containers = {};
  bool operator==(const CheckResult&) const = default;
};

// The result as the page sees it: keys ok, message, in that order, then state
// and containers when they are not empty.
Json to_json(const CheckResult& result);

}  // namespace lumivex
