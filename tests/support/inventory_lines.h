// Builds the output of the inventory script for fake runs: one inspect line
// per container, the status marker, one status line per container.
#pragma once

#include <string>
#include <vector>

namespace lumivex::testing {

struct FakeContainer {
  std::string name;
  bool running = false;
  std::string ports;        // "8001," as Docker's template prints them
  std::string model_source;  // source mounted at /model, or ""
  std::string image = "vllm/vllm-openai:latest";
};

inline std::string inventory_output(const std::vector<FakeContainer>& containers) {
  std::string out;
  for (const FakeContainer& c : containers) {
    std::string mounts = c.model_source.empty() ? "" : c.model_source + ">/model;";
    out += "/" + c.name + "|" + (c.running ? "true" : "false") + "|" + c.image + "|" + c.ports + "|" + mounts +
           "|[\"--model\",\"/model\"]\n";
  }
  out += "__STATUS__\n";
  for (const FakeContainer& c : containers) out += c.name + "|" + (c.running ? "Up 1 hour" : "Exited (0)") + "\n";
  return out;
}

}  // namespace lumivex::testing
