// The launch of a new vLLM container for one model folder, shared by
// plan_model (which shows it) and start_model (which runs it), so that what
// the page shows is exactly what a start runs: the container name and port a
// start would use now, the `docker create` command line, what a start would
// refuse (the folder missing, --max-model-len beyond the model's context),
// and whether the image must be pulled first, all read from the server in
// one run (survey_launch). Also the pull itself, as a step of its own whose
// progress the page can read while it runs.
//
// Thread-safety: every function may run on any number of worker threads at
// once; nothing reserves a name or a port between planning and creating.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "commands/model_target.h"
#include "docker/fit_estimate.h"
#include "docker/inventory.h"
#include "docker/launch_plan.h"

namespace lumivex {

// A pull may take hours on a slow link; it is its own step with this limit.
inline constexpr uint64_t kImagePullLimitSeconds = 6 * 3600;

struct ModelLaunchPlan {
  std::string container;
  uint16_t port = 0;
  std::string command;                 // the `docker create` command line a start runs
  std::vector<std::string> warnings;   // worth knowing; a start still goes ahead
  std::optional<std::string> refusal;  // why a start would refuse now
  std::string image;
  bool image_missing = false;          // a start pulls the image first
  std::optional<uint64_t> context;     // the --max-model-len a start passes, when one is known
  std::string context_note;            // where that context comes from, for the reader
  bool custom_code = false;            // config.json names code of the folder (auto_map)
};

// What a start or a plan reads from the server before it decides, in one
// run: the containers, the listening ports and the launch check of the
// folder (whether it exists, its context length, whether the image is
// there), and, when nothing sets --max-model-len, the reads of a fit
// estimate (estimate_fit.h). Each part keeps its own failure: a refusing
// Docker fails only `inventory`, a failed estimate only `fit`.
struct LaunchSurvey {
  Inventory inventory;
  std::set<uint16_t> listening;
  LaunchCheck check;
  std::optional<Result<FitEstimate>> fit;
};
LaunchSurvey survey_launch(AppState& state, const ModelTarget& target, const std::string& model);

// Plans a new container for the folder `model` of `target` from what
// `survey` found, with the launch settings that apply to the folder (its
// own, else the global ones). When nothing sets --max-model-len, the plan
// passes the context the estimate found to fit (capped at the model's); an
// estimate that failed or found too little leaves it to vLLM and says why
// in the warnings: an estimate advises, it never stops a start. Errors: no
// free port, an argument text that cannot be read as words.
Result<ModelLaunchPlan> plan_model_launch(AppState& state, const ModelTarget& target, const std::string& model,
                                          const LaunchSurvey& survey);

// The plan_model command: {container, port, command, warnings, maxModelLen,
// contextNote, customCode}, where the warnings start with what a start would refuse and
// maxModelLen is the context a start passes (null when vLLM chooses).
Result<Json> plan_model(AppState& state, const std::string& server_id, const std::string& model);

// Pulls `image` on `server`, posting its progress on the state's pull board
// while it runs. Error: "Failed to pull image {image}: {Docker's text}".
Status pull_image(AppState& state, const Server& server, const std::string& image);

// The pull_progress command: the pulls in progress on the server, each
// {image, layersDone, layersTotal, bytesDone, bytesTotal, status}.
Result<Json> pull_progress(AppState& state, const std::string& server_id);

}  // namespace lumivex
