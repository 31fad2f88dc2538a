// One container of a server as Docker describes it: the ContainerInfo
// record, its JSON form for the page, and its reading from Docker's inspect
// answer (the API's object, or the CLI's template printing the same keys),
// with the small facts read on the way: loopback addresses, full ids, the
// served model's name in a command line.
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace lumivex {

// One container of a server, as the inventory reports it.
struct ContainerInfo {
  std::string name;      // without Docker's leading "/"
  bool running = false;  // Docker's running flag read exactly "true"
  std::string status;    // Docker's status text ("Up 2 hours"), or "" when none named it
  std::string image;     // as Docker prints it, untrimmed
  std::vector<uint16_t> hostPorts;                          // published host ports, in order, duplicates kept
  std::vector<std::pair<std::string, std::string>> mounts;  // [source, destination]
  std::optional<std::string> servedModelName;               // from the --served-model-name option
  // Every host port is bound to a loopback address of the server (127.0.0.0/8
  // or ::1): only the server itself reaches them.
  bool loopbackOnly = false;

  bool operator==(const ContainerInfo&) const = default;
};

// The container as the page sees it: keys name, running, status, image,
// hostPorts, mounts, servedModelName, in that order.
Json to_json(const ContainerInfo& container);

// Whether `address` (a Docker HostIp) is a loopback address: 127.0.0.0/8
// in dotted form, or "::1".
bool is_loopback_address(std::string_view address);

// Whether `text` is a container's full id: 64 lowercase hexadecimal digits.
bool is_container_id(std::string_view text);

// The value of the first --served-model-name option in a command's
// arguments ("--served-model-name NAME" or "--served-model-name=NAME"), or
// nothing when the arguments have none.
std::optional<std::string> served_model_name(const std::vector<std::string>& args);

// A container's details read from Docker's inspect answer for it (the API's
// object, or the CLI's template printing the same keys): Id, Name,
// State.Running, Config.Image, Config.Cmd, HostConfig.PortBindings and
// Mounts (Source, Destination). Nothing when it names no container (no Name
// starting with "/"). The running flag is true only for JSON true; an image
// that is not text reads as ""; port bindings and mounts of another shape are
// passed over; a command holding anything but texts counts as none. The id
// is "" unless the answer's Id is a full id.
std::optional<std::pair<std::string, ContainerInfo>> container_from_inspect(const Json& answer);

// The image and mounts of a container as one entry of the API's list of
// containers gives them ("Image", and "Mounts" with Source and Destination,
// read as container_from_inspect reads them), in a record whose other keys
// are left empty: the list gives no port bindings of a stopped container, no
// command line as its words, and names an image by its id once its tag has
// moved.
ContainerInfo container_from_list(const Json& entry);

// The container name a Docker name stands for ("/vllm-a" for "vllm-a"):
// without its leading slashes. Nothing unless it starts with "/".
std::optional<std::string> container_name_of(std::string_view docker_name);

}  // namespace lumivex
