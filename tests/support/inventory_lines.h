// Builds the output of the inventory script for fake runs: one inspect
// answer per container (the keys the CLI's template prints), the status
// marker, one status line per container.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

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
    // Each published port as one binding of container port 8000, in order.
    Json bindings = Json::array();
    for (size_t start = 0; start < c.ports.size();) {
      size_t comma = c.ports.find(',', start);
      if (comma == std::string::npos) comma = c.ports.size();
      if (comma > start) bindings.push_back(Json{{"HostIp", ""}, {"HostPort", c.ports.substr(start, comma - start)}});
      start = comma + 1;
    }
    Json ports = bindings.empty() ? Json::object() : Json{{"8000/tcp", bindings}};
    Json mounts = Json::array();
    if (!c.model_source.empty()) mounts.push_back(Json{{"Source", c.model_source}, {"Destination", "/model"}});
    out += Json{{"Name", "/" + c.name},
                {"State", {{"Running", c.running}}},
                {"Config", {{"Image", c.image}, {"Cmd", Json::array({"--model", "/model"})}}},
                {"HostConfig", {{"PortBindings", ports}}},
                {"Mounts", mounts}}
               .dump() +
           "\n";
  }
  out += "__STATUS__\n";
  for (const FakeContainer& c : containers) out += c.name + "|" + (c.running ? "Up 1 hour" : "Exited (0)") + "\n";
  return out;
}

}  // namespace lumivex::testing
