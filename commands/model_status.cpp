#include "commands/model_status.h"

#include "base/text.h"
#include "commands/discovery.h"
#include "commands/model_target.h"
#include "commands/endpoint.h"
#include "docker/container_plan.h"
#include "exec/runner.h"

namespace lumivex {
namespace {

// At most this many containers are read for the model check; a server keeps
// few model containers, and the run must stay short.
constexpr size_t kMostCheckedContainers = 24;

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? separator : "") + parts[i];
  return joined;
}

// Reads the statuses of `names`.
Result<std::vector<ModelStatus>> read_statuses(const AppState& state, const Server& server,
                                               const std::vector<std::string>& names,
                                               const std::vector<std::string>& models = {}) {
  const StatusRun status = status_run(state, server, names, models);
  ScriptOutput run = !status.input.empty()
                         ? state.runner().run_with_input(server, status.script, status.input, kModelStatusLimitSeconds)
                         : state.runner().run(server, status.script, kModelStatusLimitSeconds);
  return status.read(run.output);
}

}  // namespace

StatusRun status_run(const AppState& state, const Server& server, const std::vector<std::string>& names,
                     const std::vector<std::string>& models) {
  StatusRun status;
  status.marker = model_status_marker();
  status.script = model_status_script(names, status.marker);
  std::vector<std::string> keys;
  bool any_key = false;
  for (size_t i = 0; i < names.size(); ++i) {
    std::optional<std::string> model = i < models.size() && !models[i].empty()
                                           ? std::optional<std::string>(models[i])
                                           : state.model_keys.model_of_container(server.id, names[i]);
    std::optional<ModelKey> key = model ? state.model_keys.find(server.id, *model) : std::nullopt;
    keys.push_back(key ? key->key : std::string());
    any_key = any_key || key.has_value();
    if (!key) status.unkeyed.insert(names[i]);
  }
  if (any_key) status.input = model_status_input(keys);
  return status;
}

Result<std::vector<ModelStatus>> StatusRun::read(const std::string& output) const {
  Result<std::vector<ModelStatus>> statuses = parse_model_status(output, marker);
  if (!statuses) return statuses;
  // An API that asks for a key Lumivex does not hold (it was made in a
  // session without a keychain, or the keychain lost it) did not refuse one.
  for (ModelStatus& status : *statuses) {
    if (status.state != ModelState::Refused || !unkeyed.count(status.name)) continue;
    status.detail = "Key refused: the API answers" +
                    (status.port ? " on port " + std::to_string(*status.port) : std::string()) +
                    " but asks for an API key, and Lumivex holds none for it.";
    status.hint = "Rotate the model's key to make a new one; without a keychain a key is kept only while Lumivex runs.";
  }
  return statuses;
}

Json fix_to_json(const LogFix& fix) {
  Json json = Json::object();
  json["change"] = fix.text();
  json["option"] = fix.option;
  json["value"] = fix.value;
  json["docker"] = fix.docker;
  json["warning"] = json_or_null(fix.warning);
  return json;
}

Json to_json(const AppState& state, const Server& server, const ModelStatus& status) {
  Json json = Json::object();
  json["state"] = to_text(status.state);
  json["detail"] = status.detail;
  json["hint"] = json_or_null(status.hint);
  json["cause"] = status.cause.empty() ? Json(nullptr) : Json(status.cause);
  json["fix"] = status.fix ? fix_to_json(*status.fix) : Json(nullptr);
  json["endpoint"] = status.state == ModelState::Ready && status.port
                         ? json_or_null(published_endpoint(state, server, *status.port, status.loopback))
                         : Json(nullptr);
  json["seconds"] = json_or_null(status.seconds);
  json["exitCode"] = json_or_null(status.exitCode);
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
  if (statuses && !statuses->empty() && statuses->front().state == ModelState::Refused &&
      !state.model_keys.model_of_container(server.id, name)) {
    // A container this session has not seen made or listed: learn which
    // folder it serves, and ask again with that folder's key.
    Inventory inventory = read_inventory(state.runner(), server, &state.known_containers);
    for (const ContainerInfo& container : inventory.containers) {
      if (container.name != name) continue;
      if (std::optional<std::string> model = model_folder_of(container)) {
        state.model_keys.remember_container(server.id, name, *model);
        statuses = read_statuses(state, server, {name}, {*model});
      }
    }
  }
  if (!statuses) return statuses.failure();
  if (statuses->empty()) return fail(ErrorCode::NotFound, "No container named " + name + ".");
  return statuses->front();
}

Result<std::vector<ModelStatus>> model_container_statuses(const AppState& state, const Server& server,
                                                          const std::vector<ContainerInfo>& containers) {
  std::vector<std::string> names, models;
  for (const ContainerInfo& container : containers) {
    if (!container.servedModelName || !is_valid_container_name(container.name)) continue;
    names.push_back(container.name);
    const std::optional<std::string> folder = model_folder_of(container);
    models.push_back(folder.value_or(""));
    if (folder) state.model_keys.remember_container(server.id, container.name, *folder);
    if (names.size() == kMostCheckedContainers) break;
  }
  if (names.empty()) return std::vector<ModelStatus>{};
  return read_statuses(state, server, names, models);
}

CheckResult container_check_result(std::vector<ModelStatus> statuses) {
  std::vector<std::string> containers;
  bool loading = false;
  for (ModelStatus& status : statuses) {
    if (status.state != ModelState::Stopped) containers.push_back(status.name);
    loading = loading || status.state == ModelState::Loading;
    if (status.served) status.name = *status.served;
  }
  CheckResult result = model_check_result(statuses);
  if (loading) result.containers = std::move(containers);
  return result;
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
      case ModelState::Refused:
        failed.push_back(status.name + " (key refused)");
        if (!first_failed) first_failed = &status;
        break;
    }
  }
  std::string others;
  if (!loading.empty() && !ready.empty()) others += "; loading: " + join(loading, ", ");
  if (!failed.empty() && !(ready.empty() && loading.empty())) others += "; failed: " + join(failed, ", ");
  if (!ready.empty()) return {true, join(ready, ", ") + others, "ready"};
  if (!loading.empty()) return {false, "Loading " + join(loading, ", ") + others, "loading"};
  if (first_failed) {
    const bool refused = first_failed->state == ModelState::Refused;
    std::string message = first_failed->name + (refused ? " (key refused). " : " failed. ") + first_failed->detail;
    if (first_failed->hint) message += " " + *first_failed->hint;
    if (failed.size() > 1) message += " (also failed: " + join({failed.begin() + 1, failed.end()}, ", ") + ")";
    return {false, message, "failed"};
  }
  return {false, "No model container running"};
}

}  // namespace lumivex
