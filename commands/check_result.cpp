#include "commands/check_result.h"

namespace lumivex {

Json to_json(const CheckResult& result) {
  Json json = Json::object();
  json["ok"] = result.ok;
  json["message"] = result.message;
  if (!result.state.empty()) json["state"] = result.state;
  if (!result.containers.empty()) json["containers"] = result.containers;
  return json;
}

}  // namespace lumivex
