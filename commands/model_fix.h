// apply_model_fix: the one-click remedy of a failed start. The container
// that serves a model folder is read again; when it failed with a cause whose
// remedy is one launch option, that option is written into the folder's own
// settings (modelSettings: its arguments, or its choice to run the folder's
// code), the failed container is removed and the folder is started again with
// the new settings.
//
// The change comes from the container's own log on the server, never from
// the page, and is one of the few options the log reader proposes with a
// number it read; the argument text is rewritten word by word, so nothing
// else the user set changes.
//
// Thread-safety: may run on any worker thread; the settings are saved under
// their lock like any other save.
#pragma once

#include <string>

#include "base/result.h"
#include "commands/app_state.h"

namespace lumivex {

// Applies the remedy of the failed container that serves `model` on the
// server and starts the folder again. Returns what changed and the start's
// message. Errors: the model target's, "No container serves {model}.",
// "{model} did not fail." / "The failure of {model} has no change to apply:
// {hint}" when there is nothing to apply, a settings save's error, Docker's
// text when the container cannot be removed, or the start's error.
Result<std::string> apply_model_fix(AppState& state, const std::string& server_id, const std::string& model);

}  // namespace lumivex
