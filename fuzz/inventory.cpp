// The container inventory parser on any output: running containers come
// first, each group ordered by name; the no-Docker marker line always wins;
// every container can be shown to the page; and the reading of a whole run
// lists containers only for a run that exited with 0, and read with running
// containers' details only lists the same ones and maybe more; and one
// inspect answer read alone names a full id or none.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "docker/engine_api.h"
#include "docker/inventory.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  Result<std::vector<ContainerInfo>> parsed = parse_inventory(output);
  const bool no_docker_line = ("\n" + output + "\n").find("\n__NO_DOCKER__\n") != std::string::npos;
  if (no_docker_line) FUZZ_CHECK(!parsed);
  if (parsed) {
    for (size_t i = 1; i < parsed->size(); ++i) {
      const ContainerInfo& a = (*parsed)[i - 1];
      const ContainerInfo& b = (*parsed)[i];
      FUZZ_CHECK(a.running >= b.running);
      if (a.running == b.running) FUZZ_CHECK(a.name <= b.name);
    }
    for (const ContainerInfo& container : *parsed) {
      (void)to_json(container).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }

  // Details held for one id, as a caller that read this server before has.
  ContainerInfo held;
  held.image = "held";
  const ContainerDetails known = {{std::string(64, 'a'), held}};
  for (int code : {0, 1, 4}) {
    Inventory inventory = inventory_from_run(ScriptOutput{output, code, RunEnd::Exited}, code == 1 ? nullptr : &known);
    if (code != 0) FUZZ_CHECK(!inventory && inventory.containers.empty());
    if (!inventory) FUZZ_CHECK(inventory.containers.empty() && !inventory.failure->message().empty());
    // Ids go back into a script: each is a full hexadecimal id, or none.
    FUZZ_CHECK(inventory.ids.size() == inventory.containers.size());
    for (const std::string& id : inventory.ids) FUZZ_CHECK(id.empty() || is_container_id(id));
    if (std::optional<std::string> images = images_of(ScriptOutput{output, code, RunEnd::Exited})) {
      FUZZ_CHECK(images->size() < output.size());
    }
  }
  // Where only running containers were inspected, the list's other
  // containers come from it without an id: the same containers and more.
  {
    const Inventory all = inventory_from_run(ScriptOutput{output, 0, RunEnd::Exited}, &known);
    const Inventory lean = inventory_from_run(ScriptOutput{output, 0, RunEnd::Exited}, &known, DetailsOf::Running);
    FUZZ_CHECK(bool(all) == bool(lean));
    FUZZ_CHECK(lean.containers.size() >= all.containers.size());
    const std::set<std::string> lean_ids(lean.ids.begin(), lean.ids.end());
    for (const std::string& id : all.ids) FUZZ_CHECK(id.empty() || lean_ids.count(id) == 1);
  }
  // One inspect answer read alone: its id is a full id or none.
  if (const Json answer = parse_engine_json(output); !answer.is_discarded()) {
    if (auto container = container_from_inspect(answer)) {
      FUZZ_CHECK(container->first.empty() || is_container_id(container->first));
    }
  }
  Inventory timed_out = inventory_from_run(ScriptOutput{output, -1, RunEnd::TimedOut});
  FUZZ_CHECK(!timed_out);
  return 0;
}
