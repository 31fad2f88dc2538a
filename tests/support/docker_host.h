// The Docker test host of this test run, as tests see it: the private engine
// started by tests/hosts/docker_up.sh (its DOCKER_HOST URL and the offline
// test image), and containers made for one test that are removed again when
// the test ends.
//
// Thread-safety: none needed; a test uses it from its own thread. Container
// names carry the process id, so tests running at the same time in other
// processes never collide; within one process the suffixes must differ.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumivex::testing_support {

// The engine of this run, or nothing when docker_up.sh did not start one.
// Also sets DOCKER_HOST in this process's environment, so that scripts run
// for a local server reach the same engine.
struct DockerHost {
  std::string docker_host;  // "unix:///tmp/lvx-XXXXXX/d.sock"
  std::string image;        // the offline vLLM stand-in image

  static std::optional<DockerHost> from_state();
};

// The output and exit status of one docker CLI call (stderr merged).
struct DockerRun {
  std::string output;
  int code = -1;
};

// Runs the docker CLI against the test engine with `args` (no shell).
DockerRun docker(const DockerHost& host, const std::vector<std::string>& args);

// What a test container looks like.
struct ContainerSpec {
  std::string suffix;                                       // the name is "lvxt-{pid}-{suffix}"
  bool running = true;                                      // started after creation
  std::vector<int> host_ports;                              // each published to container port 8000
  std::vector<std::pair<std::string, std::string>> mounts;  // host path, container path
  std::vector<std::string> command;                         // arguments after the image
  std::string env_file;                                     // docker's --env-file, when not empty
};

// A container made for one test; removed (forcibly) when destroyed.
class TestContainer {
 public:
  TestContainer(const DockerHost& host, const ContainerSpec& spec);
  ~TestContainer();
  TestContainer(const TestContainer&) = delete;
  TestContainer& operator=(const TestContainer&) = delete;

  const std::string& name() const { return name_; }
  // Empty when docker created and started the container as asked; otherwise
  // docker's complaint.
  const std::string& error() const { return error_; }

 private:
  DockerHost host_;
  std::string name_;
  std::string error_;
};

// A name unique to this process, "lvxt-{pid}-{suffix}".
std::string unique_container_name(const std::string& suffix);

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
int free_local_port();

// The first of `width` + 1 consecutive ports that nothing holds at the
// moment, below the kernel's range for connections' own ends
// (ip_local_port_range): a busy machine hands those out all the time, so a
// port there that is free when a start plans it may be a connection's end
// when the container binds it, and the start plans again.
int free_port_range(int width);

// Waits until the stand-in's API answers on http://127.0.0.1:PORT (its
// /health, open also when the API needs a key), at most `seconds`.
bool wait_for_models(int port, int seconds);

}  // namespace lumivex::testing_support
