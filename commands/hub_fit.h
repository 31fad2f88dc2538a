// The fit estimate of a repository on the Hub before it is downloaded: the
// server reads its config.json and the header of each safetensors file with
// HTTP range requests (the 8-byte length and the JSON after it, never the
// tensors), printed in the form of the folder probe (docker/model_probe.h),
// and its GPUs' memory; fit_from_reads (commands/estimate_fit.h) does the
// rest, with the launch settings a folder of that name would get.
//
// The reads are bounded as the folder probe's are: config.json's first MiB,
// the index's first 4 MiB, at most 16 MiB for one header and for all headers
// together, at most kProbeMaxFiles files; each answer is cut to what was
// asked, whatever the server sends. The token goes only to the Hub's own
// address, as in every other Hub request.
//
// Thread-safety: pure functions besides hub_fit, which may run on any
// number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/app_state.h"
#include "commands/hub_api.h"

namespace lumivex {

// The script that prints the probe of `files` (the repository's tree) at
// `resolve_base` ("{endpoint}/{repo}/resolve/{sha}"); it reads the token (or
// an empty line) from its standard input first. Nothing when the tree has no
// config.json at its top, so that no estimate can be made.
std::optional<std::string> hub_probe_script(const std::string& origin, const std::string& resolve_base,
                                            const std::vector<HubFile>& files);

// estimate_fit's answer for the repository as the folder `name` on `server`,
// or null when it cannot be estimated (no config.json, one that does not
// read, the Hub or the server not answering).
Json hub_fit(AppState& state, const Server& server, const std::string& name, const std::string& resolve_base,
             const std::vector<HubFile>& files, const std::optional<std::string>& token);

}  // namespace lumivex
