// The second SSH test host (tests/hosts/sshvariants_up.sh): one real sshd
// whose login keys each give the session its own PATH, so that tests can
// reach "machines" with and without docker or nvidia-smi.
//
// Thread-safety: plain functions of the state folder; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "settings/settings.h"

namespace lumivex::testing_support {

// A remote server record that logs in with the key of `variant` ("full",
// "no-docker", "no-gpu-tool", "gpu-hang"), or nothing when the host did not
// start. `id` becomes the record's id.
std::optional<Server> ssh_variant_server(const std::string& variant, const std::string& id);

}  // namespace lumivex::testing_support
