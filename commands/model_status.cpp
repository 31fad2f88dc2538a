#include "commands/model_status.h"

#include <map>

#include "base/text.h"
#include "commands/endpoint.h"
#include "docker/container_plan.h"
#include "exec/runner.h"

namespace lumivex {
namespace {

// At most this many containers are read for the model check; a server keeps
// few model containers, and the run must stay short.
constexpr size_t kMostCheckedContainers = 24;

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? separator : "") + parts[i];
  return joined;
}

Result<std::vector<ModelStatus>> read_statuses(const AppState& state, const Server& server,
                                               const std::vector<std::string>& names) {
  const std::string marker = model_status_marker();
  ScriptOutput run = state.runner().run(server, model_status_script(names, marker), kModelStatusLimitSeconds);
  return parse_model_status(run.output, marker);
}

}  // namespace

Json fix_to_json(const LogFix& fix) {
  Json json = Json::object();
  json["change"] = fix.text();
  json["option"] = fix.option;
  json["value"] = fix.value;
  json["docker"] = fix.docker;
  json["warning"] = optional_json(fix.warning);
  return json;
}

Json to_json(const AppState& state, const Server& server, const ModelStatus& status) {
  Json json = Json::object();
  json["state"] = to_text(status.state);
  json["detail"] = status.detail;
  json["hint"] = optional_json(status.hint);
  json["cause"] = status.cause.empty() ? Json(nullptr) : Json(status.cause);
  json["fix"] = status.fix ? fix_to_json(*status.fix) : Json(nullptr);
  json["endpoint"] = status.state == ModelState::Ready && status.port
                         ? Json(model_endpoint(state, server, *status.port))
                         : Json(nullptr);
  json["seconds"] = optional_json(status.seconds);
  json["exitCode"] = optional_json(status.exitCode);
  return json;
}

Result<Json> model_status(const AppState& state, const std::string& server_id, const std::string& name) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  Result<ModelStatus> status = container_status(state, *server, name);
  if (!status) return status.failure();
  return to_json(state, *server, *status);
}

Result<ModelStatus> container_status(const AppState& state, const Server& server, const std::string& name) {
  if (!is_valid_container_name(name)) return fail(ErrorCode::InvalidArguments, "No container selected.");
  Result<std::vector<ModelStatus>> statuses = read_statuses(state, server, {name});
  if (!statuses) return statuses.failure();
  if (statuses->empty()) return fail(ErrorCode::NotFound, "No container named " + name + ".");
  return statuses->front();
}

Result<std::vector<ModelStatus>> model_container_statuses(const AppState& state, const Server& server,
                                                          const std::vector<ContainerInfo>& containers) {
  std::vector<std::string> names;
  std::map<std::string, std::string> served;
  for (const ContainerInfo& container : containers) {
    if (!container.servedModelName || !is_valid_container_name(container.name)) continue;
    names.push_back(container.name);
    served[container.name] = *container.servedModelName;
    if (names.size() == kMostCheckedContainers) break;
  }
  if (names.empty()) return std::vector<ModelStatus>{};
  Result<std::vector<ModelStatus>> statuses = read_statuses(state, server, names);
  if (statuses) {
    for (ModelStatus& status : *statuses) status.name = served[status.name];
  }
  return statuses;
}

CheckResult model_check_result(const std::vector<ModelStatus>& statuses) {
  std::vector<std::string> ready, loading, failed;
  const ModelStatus* first_failed = nullptr;
  for (const ModelStatus& status : statuses) {
    switch (status.state) {
      case ModelState::Ready: ready.push_back(status.name); break;
      case ModelState::Loading:
        loading.push_back(status.seconds ? status.name + " (" + std::to_string(*status.seconds / 60) + " min)"
                                         : status.name);
        break;
      case ModelState::Failed:
        failed.push_back(status.name);
        if (!first_failed) first_failed = &status;
        break;
      case ModelState::Stopped: break;
    }
  }
  std::string others;
  if (!loading.empty() && !ready.empty()) others += "; loading: " + join(loading, ", ");
  if (!failed.empty() && !(ready.empty() && loading.empty())) others += "; failed: " + join(failed, ", ");
  if (!ready.empty()) return {true, join(ready, ", ") + others, "ready"};
  if (!loading.empty()) return {false, "Loading " + join(loading, ", ") + others, "loading"};
  if (first_failed) {
    std::string message = first_failed->name + " failed. " + first_failed->detail;
    if (first_failed->hint) message += " " + *first_failed->hint;
    if (failed.size() > 1) message += " (also failed: " + join({failed.begin() + 1, failed.end()}, ", ") + ")";
    return {false, message, "failed"};
  }
  return {false, "No model container running"};
}

}  // namespace lumivex
