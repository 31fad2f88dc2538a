#include "docker/container_action.h"

#include "docker/engine_api.h"
#include "exec/quoting.h"

namespace lumivex {

std::string container_action_script(ContainerVerb verb, const std::string& name) {
  // Valid names are letters, digits, "_", "." and "-": safe in a URL path
  // as they are; every word is quoted all the same.
  struct Form {
    EngineMethod method;
    const char* suffix;
    const char* cli;
  };
  static constexpr Form kForms[] = {
      {EngineMethod::Post, "/start", "docker start "},     {EngineMethod::Post, "/stop", "docker stop "},
      {EngineMethod::Post, "/restart", "docker restart "}, {EngineMethod::Delete, "", "docker rm "},
      {EngineMethod::Delete, "?force=1", "docker rm -f "},
  };
  const Form& form = kForms[static_cast<size_t>(verb)];
  return engine_call_script(form.method, "/containers/" + name + form.suffix, form.cli + shell_quote(name));
}

}  // namespace lumivex
