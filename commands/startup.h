// The setup step that runs once before the first command is served: resolve
// the settings folder, load the settings (or their defaults, written to the
// folder on a thread of their own) and build the shared state with the
// platform record of this host.
//
// Thread-safety: call once, from the GUI thread, before any command exists.
#pragma once

#include <memory>
#include <string>

#include "commands/app_state.h"
#include "base/result.h"

namespace lumivex {

// The shared state for the settings folder `config_dir`, or the folder's own
// error text when it could not be determined. Loading never fails: an
// unusable settings file gives the defaults. `adjust_platform`, when given,
// changes this host's platform record first (a test build uses it to take
// the MLX branches on any host).
Result<std::unique_ptr<AppState>> setup_app_state(const Result<std::string>& config_dir,
                                                  void (*adjust_platform)(PlatformInfo&) = nullptr);

}  // namespace lumivex
