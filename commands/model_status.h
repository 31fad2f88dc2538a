// The state of model containers as commands answer it: `model_status` for one
// container (loading, ready, failed or stopped, with a hint for a known
// failure and the API address once it answers), and the reading of every
// model container of a server that check_model gives the Dashboard.
//
// Thread-safety: any number of calls may run at once; each opens its own
// shell or SSH connection and only copies the settings out.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "commands/check_result.h"
#include "docker/inventory.h"
#include "docker/model_status.h"

namespace lumivex {

// The status as the page sees it: keys state, detail, hint (text or null),
// cause (the known cause's name or null), fix (fix_to_json or null),
// endpoint (the API address of commands/endpoint.h when ready, else null),
// seconds (running time or null) and exitCode (or null). `server` is the
// container's server.
Json to_json(const AppState& state, const Server& server, const ModelStatus& status);

// A one-argument remedy as the page sees it: change (the text shown, such as
// "--max-model-len 49984"), option, value, docker (an option of the
// container rather than of vLLM) and warning (text or null).
Json fix_to_json(const LogFix& fix);

// The run that reads the statuses of `names` (valid container names) on
// `server`: its script, its marker, and its standard input, which holds the
// API key of each container whose folder (`models[i]`, else the folder the
// session knows it serves) has one, and is empty when none has.
struct StatusRun {
  std::string marker;
  std::string script;
  std::string input;
  std::set<std::string> unkeyed;  // the names whose key the input does not hold

  // The statuses the run's `output` reads as (parse_model_status); a
  // container whose API asks for the key the run did not have says so.
  Result<std::vector<ModelStatus>> read(const std::string& output) const;
};
StatusRun status_run(const AppState& state, const Server& server, const std::vector<std::string>& names,
                     const std::vector<std::string>& models = {});

// The status of the container `name` of the server. Errors: the server
// lookup's, "No container selected." for an invalid name, "No container
// named {name}." when Docker does not know it, the "no docker" message, or
// the failed run's text.
Result<Json> model_status(const AppState& state, const std::string& server_id, const std::string& name);

// The status of the container `name` of `server`; fails as model_status does.
Result<ModelStatus> container_status(const AppState& state, const Server& server, const std::string& name);

// The statuses of the model containers (those that serve a model name) in
// `containers`, read in one run on `server`, each named by its container;
// nothing when there are none.
Result<std::vector<ModelStatus>> model_container_statuses(const AppState& state, const Server& server,
                                                          const std::vector<ContainerInfo>& containers);

// The Dashboard's model check from the statuses: ok only when a model is
// ready (its names, with loading and failed ones after them); otherwise state
// "loading" (neither good nor bad) when one loads, "failed" with the detail
// and hint when one failed, or "No model container running".
CheckResult model_check_result(const std::vector<ModelStatus>& statuses);

// model_check_result of statuses named by their containers, each named by the
// model it serves instead (its container's name when it names none). While
// one of them loads, the result's containers are those not stopped, which
// the page follows until none loads; otherwise none.
CheckResult container_check_result(std::vector<ModelStatus> statuses);

}  // namespace lumivex
