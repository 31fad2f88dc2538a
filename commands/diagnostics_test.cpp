// How the diagnostics read finished runs. The runs themselves, against real
// shells, SSH and Docker, are in tests/inspection_test.cpp.
#include "commands/diagnostics.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

// Only the marker decides. A banner before it with exit 1 still reads as connected, and a timeout
// or SSH refusal keeps its trimmed text as the message. Whitespace-only output falls back to the
// fixed text, and a local server gets the longer wording.
TEST(Diagnostics, ConnectionResult) {
  Server local;
  local.kind = "local";
  Server remote;
  remote.kind = "remote";
  struct Case {
    const Server* server;
    ScriptOutput run;
    CheckResult expected;
  };
  const std::vector<Case> cases = {
      {&remote, {"CONNECTION_OK", 0}, {true, "Connected"}},
      {&local, {"CONNECTION_OK", 0}, {true, "Connected to this computer"}},
      {&remote, {"Welcome to the banner\nCONNECTION_OK", 1}, {true, "Connected"}},
      {&remote, {"  SSH command timed out \n", -1, RunEnd::TimedOut}, {false, "SSH command timed out"}},
      {&remote, {"root@h: Permission denied (publickey).\r\n", 255}, {false, "root@h: Permission denied (publickey)."}},
      {&local, {" \n\t", 0}, {false, "Connection test failed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_result(*c.server, c.run), c.expected) << c.run.output;
}

// Covers the three outcomes. A single line with exit 0 succeeds. A second line or a non-zero exit
// fails with the trimmed text. Output that is only whitespace, whatever the exit code, gives the
// fixed message.
TEST(Diagnostics, DockerVersionResult) {
  struct Case {
    ScriptOutput run;
    CheckResult expected;
  };
  const std::vector<Case> cases = {
      {{"27.3.1", 0}, {true, "Docker 27.3.1"}},
      {{"27.3.1\n", 0}, {true, "Docker 27.3.1"}},
      {{"27.3.1\nWARNING: something\n", 0}, {false, "27.3.1\nWARNING: something"}},
      {{"27.3.1", 1}, {false, "27.3.1"}},
      {{"sh: 1: docker: not found\n", 127}, {false, "sh: 1: docker: not found"}},
      {{"", 0}, {false, "Docker is not available."}},
      {{"  \n", 1}, {false, "Docker is not available."}},
  };
  for (const Case& c : cases) EXPECT_EQ(docker_version_result(c.run), c.expected) << c.run.output;
}

// hook listed beside runtime shows that hook wins. The daemon error with hook after the marker
// shows the GPU words are ignored once the version fails. Output that starts at the marker leaves
// an empty version.
TEST(Diagnostics, DockerCheckSaysWhetherContainersGetGpus) {
  struct Case {
    ScriptOutput run;
    CheckResult expected;
  };
  const std::string gpus = " · GPUs for containers: ";
  const std::string none = " · no GPUs for containers: ";
  const std::vector<Case> cases = {
      {{"27.3.1\n__LVX_GPU__\nhook\nruntime\n", 0}, {true, "Docker 27.3.1" + gpus + "NVIDIA Container Toolkit"}},
      {{"28.3.0\n__LVX_GPU__\ncdi\n", 0}, {true, "Docker 28.3.0" + gpus + "NVIDIA CDI devices"}},
      {{"27.3.1\n__LVX_GPU__\nruntime\n", 0},
       {true, "Docker 27.3.1" + none + "the NVIDIA runtime is registered but nvidia-container-runtime-hook is "
                                       "missing; reinstall the NVIDIA Container Toolkit"}},
      {{"27.3.1\n__LVX_GPU__\n", 0},
       {true, "Docker 27.3.1" + none + "install the NVIDIA Container Toolkit, run nvidia-ctk runtime configure "
                                       "--runtime=docker and restart Docker"}},
      // Docker's own answer decides first; the GPU part is not read then.
      {{"sh: 1: docker: not found\n__LVX_GPU__\n", 127}, {false, "sh: 1: docker: not found"}},
      {{"Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?\n__LVX_GPU__\nhook\n",
        1},
       {false, "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?"}},
      // A run cut before the marker reads as the version alone.
      {{"27.3.1\n", 0}, {true, "Docker 27.3.1"}},
      {{"__LVX_GPU__\nhook\n", 0}, {false, "Docker is not available."}},
  };
  for (const Case& c : cases) EXPECT_EQ(docker_check_result(c.run), c.expected) << c.run.output;
}

// Anything that does not parse means no server, whether it is HTML, curl's refusal, a timeout
// message or nothing. Parsed JSON without a usable string id is an invalid response instead.
TEST(Diagnostics, LocalModelsResult) {
  struct Case {
    std::string output;
    CheckResult expected;
  };
  // In the second case the numeric id, the bare string and the empty object are skipped, which
  // leaves "m". The surrounding whitespace is trimmed before parsing.
  const std::vector<Case> cases = {
      {R"({"object":"list","data":[{"id":"m1"},{"id":"m2"}]})", {true, "m1, m2"}},
      {"\n {\"data\":[{\"id\":7},{\"id\":\"m\"},\"x\",{}]} \n", {true, "m"}},
      {R"({"data":[]})", {false, "Invalid response from the local MLX server."}},
      {R"({"data":[{"id":7}]})", {false, "Invalid response from the local MLX server."}},
      {R"({"data":{"id":"m"}})", {false, "Invalid response from the local MLX server."}},
      {R"([1,2])", {false, "Invalid response from the local MLX server."}},
      {"null", {false, "Invalid response from the local MLX server."}},
      {"<html><body>502 Bad Gateway</body></html>", {false, "No local MLX server running"}},
      {"curl: (7) Failed to connect to 127.0.0.1 port 8080 after 0 ms: Connection refused",
       {false, "No local MLX server running"}},
      {"", {false, "No local MLX server running"}},
      {"Local command timed out", {false, "No local MLX server running"}},
  };
  for (const Case& c : cases) EXPECT_EQ(local_models_result(c.output), c.expected) << c.output;
}

}  // namespace
}  // namespace lumivex
