// The scripts that start, stop, restart and remove a container: through
// Docker's API where it can be called (docker/engine_api.h), and where it
// cannot or the engine refuses, with the docker CLI, which then does it or
// says why in Docker's words.
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <string>

namespace lumivex {

// What container_action_script does to a container.
enum class ContainerVerb { Start, Stop, Restart, Remove, ForceRemove };

// The script that does `verb` to the container `name`, which must pass
// is_valid_container_name. Exits 0 when it was done.
std::string container_action_script(ContainerVerb verb, const std::string& name);

}  // namespace lumivex
