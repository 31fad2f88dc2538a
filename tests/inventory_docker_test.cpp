// Reading a server's containers against the test run's real Docker engine:
// a Docker that refuses (no permission, daemon down) is never read as "no
// containers", and model folders whose names hold bytes that once were the
// inventory's separators are still matched to the containers serving them.
// The server is this computer, so a `docker` first on PATH or another
// DOCKER_HOST changes what its scripts reach.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "commands/command_table.h"
#include "commands/discovery.h"
#include "base/text.h"
#include "docker/container_plan.h"
#include "docker/engine_api.h"
#include "exec/runner.h"
#include "support/docker_host.h"
#include "support/docker_models_test.h"
#include "support/scoped_env.h"
#include "support/shell.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using testing_support::ContainerSpec;
using testing_support::docker;
using testing_support::DockerHost;
using testing_support::ScopedEnv;
using testing_support::run_script;
using testing_support::TestContainer;

constexpr const char* kServerId = "3b1f8a52-6c0d-4e8f-9a47-5d2c7e1b9f30";

std::string unique_suffix() {
  static int counter = 0;
  return std::to_string(::getpid()) + "y" + std::to_string(counter++);
}

class InventoryDockerTest : public testing_support::DockerModelsTest {
 protected:
  InventoryDockerTest() {
    setup_.server_id = kServerId;
    setup_.ports = 40;
    setup_.folder_prefix = "/tmp/lvx-inventory-";
  }

  // A `docker` first on PATH that notes each call's arguments on a line of
  // their own in `calls_`, a folder with a `curl` that notes its calls the
  // same way after the word "curl", and one with a `curl` that fails.
  void install_stand_in_tools() {
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/curl");
    fs::create_directories(root_ + "/no-curl");
    auto noting = [&](const std::string& tool, const std::string& word) {
      const std::string real = trim_whitespace(run_script(server_, "command -v " + tool, 5).output);
      return "#!/bin/sh\necho \"" + word + "$*\" | tr '\\n' ' ' >>" + shell_quote(calls_) + "\necho >>" +
             shell_quote(calls_) + "\nexec " + shell_quote(real) + " \"$@\"\n";
    };
    std::ofstream(root_ + "/bin/docker") << noting("docker", "");
    std::ofstream(root_ + "/curl/curl") << noting("curl", "curl ");
    std::ofstream(root_ + "/no-curl/curl") << "#!/bin/sh\nexit 7\n";
    for (const char* tool : {"/bin/docker", "/curl/curl", "/no-curl/curl"}) {
      fs::permissions(root_ + tool, fs::perms::owner_all);
    }
  }
  // PATH with the noting `docker`, and a noting curl for `api`, else one that
  // fails.
  std::string stand_in_path(bool api) const {
    return root_ + "/bin:" + root_ + (api ? "/curl:" : "/no-curl:") + ::getenv("PATH");
  }
  // The calls noted so far, a line each.
  std::vector<std::string> noted_calls() const {
    std::ifstream in(calls_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void forget_calls() const { std::ofstream(calls_, std::ios::trunc).close(); }

  std::string calls_ = "/nonexistent";
};

TEST_F(InventoryDockerTest, DockerThatAnswersWithAnErrorIsNotAnEmptyList) {
  const std::string s = unique_suffix();
  const std::string served = folder("served-" + s);
  TestContainer serving(docker_, {"serving-" + s, true, {}, {{models_ + "/" + served, "/model"}}, {}});
  ASSERT_EQ(serving.error(), "");

  // With Docker answering, the container is listed and guards its folder.
  Result<Json> listed = call("list_containers");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_NE(listed->dump().find(serving.name()), std::string::npos);
  EXPECT_EQ(error_text("remove_model", {{"model", served}}),
            "Cannot remove model " + served + " while container " + serving.name() +
                " is running. Stop the container first.");

  // A `docker` that answers as a socket without permission does (beside a
  // `curl` that the same socket refuses), and the real client facing a
  // daemon that is not there.
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/curl") << "#!/bin/sh\necho 'curl: (7) Failed to connect' >&2\nexit 7\n";
  fs::permissions(bin + "/curl", fs::perms::owner_all);
  std::ofstream(bin + "/docker")
      << "#!/bin/sh\n"
         "echo 'permission denied while trying to connect to the Docker daemon socket at "
         "unix:///var/run/docker.sock: Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.47/containers/json\": dial unix "
         "/var/run/docker.sock: connect: permission denied' >&2\n"
         "exit 1\n";
  fs::permissions(bin + "/docker", fs::perms::owner_all);
  struct Case {
    std::string what;
    std::string variable, value;
  };
  const std::vector<Case> cases = {
      {"no permission", "PATH", bin + ":" + ::getenv("PATH")},
      {"daemon down", "DOCKER_HOST", "unix://" + root_ + "/absent.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fresh = folder("fresh-" + c.what.substr(0, 2) + "-" + s);
    const std::string planned = container_name_for(fresh, {});
    {
      ScopedEnv refusing(c.variable, c.value);
      // What Docker itself says under these conditions.
      ScriptOutput said = run_script(server_, "docker ps -aq", 30);
      ASSERT_NE(said.code, 0) << said.output;
      const std::string docker_text = trim_whitespace(said.output);
      ASSERT_NE(docker_text.find(c.what == "no permission" ? "permission denied" : "Cannot connect"),
                std::string::npos)
          << docker_text;
      const std::string failed = "Failed to discover containers: " + docker_text;

      EXPECT_EQ(error_text("list_containers"), failed);

      Result<Json> record = call("discover_models");
      ASSERT_TRUE(record.has_value()) << record.error();
      EXPECT_EQ((*record)["errors"], Json::array({failed}));
      EXPECT_EQ(folder_entry(*record, served)["container"], nullptr);

      Result<Json> check = call("check_model");
      ASSERT_TRUE(check.has_value()) << check.error();
      EXPECT_EQ(*check, Json({{"ok", false}, {"message", failed}}));

      EXPECT_EQ(error_text("remove_model", {{"model", served}}),
                "Cannot check which containers use " + served + ": " + docker_text);
      EXPECT_EQ(error_text("start_model", {{"model", fresh}}), failed);
    }
    EXPECT_TRUE(fs::exists(models_ + "/" + served)) << "the folder under a running container was removed";
    testing_support::DockerRun created = docker(docker_, {"inspect", "--format", "{{.Name}}", planned});
    if (created.code == 0) containers_.push_back(planned);
    EXPECT_NE(created.code, 0) << "a container was created: " << created.output;
  }
}

TEST_F(InventoryDockerTest, AnyFolderNameIsMatchedToTheContainerServingIt) {
  const std::string s = unique_suffix();
  const std::vector<std::string> names = {
      "<b>html<-" + s, "pipe|model-" + s, "semi;colon;-" + s, "it's \"quoted\"-" + s,
      "with  spaces -" + s, "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac-" + s, "a>b|c;d>model-" + s,
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    folder(name);
    const Started started = start(name);
    ASSERT_FALSE(started.container.empty());
    const std::string& container = started.container;
    const std::string& port = started.port;
    const std::string api = "http://127.0.0.1:" + port + "/v1";

    // Load Model finds the container it made instead of making another.
    EXPECT_EQ(ok_text("start_model", {{"model", name}}),
              name + " is already running in container " + container + " at " + api + ".");
    // Remove Model keeps the folder under its running container.
    EXPECT_EQ(error_text("remove_model", {{"model", name}}),
              "Cannot remove model " + name + " while container " + container +
                  " is running. Stop the container first.");
    EXPECT_TRUE(fs::exists(models_ + "/" + name));
    Result<Json> record = call("discover_models");
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(folder_entry(*record, name),
              Json({{"name", name}, {"container", container}, {"running", true}, {"endpoint", api}}));
  }

  // Mounts come back byte for byte, and so does the served name of a folder
  // without white space (the served name is read up to the first blank).
  Result<Json> listed = call("list_containers");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  for (const std::string& name : names) {
    const Json mounts = Json::array({Json::array({models_ + "/" + name, "/model"})});
    auto match = std::find_if(listed->begin(), listed->end(), [&](const Json& c) { return c["mounts"] == mounts; });
    ASSERT_NE(match, listed->end()) << name << " in " << listed->dump();
    if (name.find(' ') == std::string::npos) EXPECT_EQ((*match)["servedModelName"], name);
  }
}

// The details of containers read before stand in for inspecting them again,
// and the list still decides what exists and its name and state: through
// Docker's API and, where curl fails, through `docker ps`. Whatever is held
// (all, one, a removed container's, words that are no ids), the inventory
// is the one a run that holds nothing reads, and a container held is not
// inspected again. The test's own containers are compared, since other
// tests share the engine.
TEST_F(InventoryDockerTest, HeldDetailsStandInForInspectingAgain) {
  const std::string s = unique_suffix();
  const std::string served = folder("held-" + s);
  TestContainer running(docker_, {"up-" + s, true, {}, {{models_ + "/" + served, "/model"}}, {}});
  TestContainer stopped(docker_, {"down-" + s, false, {}, {}, {}});
  ASSERT_EQ(running.error(), "");
  ASSERT_EQ(stopped.error(), "");
  auto id_of = [&](const std::string& name) {
    return trim_whitespace(docker(docker_, {"inspect", "--format", "{{.Id}}", name}).output);
  };
  std::string gone_id;
  {
    TestContainer gone(docker_, {"gone-" + s, false, {}, {}, {}});
    ASSERT_EQ(gone.error(), "");
    gone_id = id_of(gone.name());
  }
  const std::string running_id = id_of(running.name());
  const std::string stopped_id = id_of(stopped.name());
  ASSERT_TRUE(is_container_id(running_id)) << running_id;

  calls_ = root_ + "/calls";
  install_stand_in_tools();

  auto ours = [&](const Inventory& inventory) {
    std::vector<std::pair<std::string, ContainerInfo>> mine;
    for (size_t i = 0; i < inventory.containers.size(); ++i) {
      ContainerInfo c = inventory.containers[i];
      if (c.name.find(s) == std::string::npos) continue;
      EXPECT_FALSE(c.status.empty()) << c.name;
      c.status.clear();  // "Up 1 second" may read "Up 2 seconds" by the next run
      mine.emplace_back(inventory.ids[i], c);
    }
    return mine;
  };
  auto read = [&](const ContainerDetails& known) {
    forget_calls();
    return inventory_from_run(run_script(server_, inventory_script(known), 30), &known);
  };
  // Inspected through the CLI, or through the API.
  auto inspected = [&](const std::string& id) {
    for (const std::string& line : noted_calls()) {
      if (line.starts_with("inspect") && line.find(id) != std::string::npos) return true;
      if (line.starts_with("curl ") && line.find("/containers/" + id + "/json") != std::string::npos) return true;
    }
    return false;
  };

  for (const bool api : {true, false}) {
    SCOPED_TRACE(api ? "through the API" : "through docker ps");
    ScopedEnv tools("PATH", stand_in_path(api));
    const Inventory cold = read({});
    ASSERT_TRUE(cold) << cold.failure->message();
    const auto expected = ours(cold);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected[0].first, running_id);
    EXPECT_EQ(expected[1].first, stopped_id);
    EXPECT_TRUE(inspected(running_id));
    // Through the API the CLI does not even start.
    for (const std::string& line : noted_calls()) EXPECT_FALSE(api && !line.starts_with("curl ")) << line;

    ContainerDetails all;
    for (size_t i = 0; i < cold.containers.size(); ++i) all.emplace(cold.ids[i], cold.containers[i]);
    struct Case {
      std::string what;
      ContainerDetails known;
      bool running_inspected;
    };
    const std::vector<Case> cases = {
        {"all held", all, false},
        {"one held", {{running_id, all.at(running_id)}}, false},
        {"a removed one held", {{gone_id, all.at(running_id)}}, true},
        {"no ids", {{"'; touch /tmp/lvx-held-" + s + "; '", all.at(running_id)}, {running_id.substr(0, 12), {}}}, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Inventory held = read(c.known);
      ASSERT_TRUE(held) << held.failure->message();
      EXPECT_EQ(ours(held), expected);
      EXPECT_EQ(inspected(running_id), c.running_inspected);
      std::string noted;
      for (const std::string& line : noted_calls()) noted += line + "\n";
      EXPECT_EQ(noted.find("ps "), api ? std::string::npos : 0u) << noted;
    }
    EXPECT_FALSE(fs::exists("/tmp/lvx-held-" + s));

    // The image list in the same run, and the inventory beside it unchanged.
    const ScriptOutput with_images = run_script(server_, inventory_script(all, /*with_images=*/true), 30);
    std::optional<std::string> images = images_of(with_images);
    ASSERT_TRUE(images.has_value()) << with_images.output;
    const std::vector<std::string> names = parse_image_list(*images);
    EXPECT_NE(std::find(names.begin(), names.end(), docker_.image), names.end()) << *images;
    EXPECT_EQ(ours(inventory_from_run(with_images, &all)), expected);
  }

  // A container renamed and started since: its name and state come from the
  // list, its details from what was held.
  const Inventory before = read({});
  ASSERT_TRUE(before);
  ContainerDetails all;
  for (size_t i = 0; i < before.containers.size(); ++i) all.emplace(before.ids[i], before.containers[i]);
  const std::string renamed = stopped.name() + "-renamed";
  ASSERT_EQ(docker(docker_, {"rename", stopped.name(), renamed}).code, 0);
  ASSERT_EQ(docker(docker_, {"start", renamed}).code, 0);
  remove_at_end(renamed);
  const Inventory after = read(all);
  ASSERT_TRUE(after);
  EXPECT_FALSE(inspected(stopped_id));
  auto found = std::find(after.ids.begin(), after.ids.end(), stopped_id);
  ASSERT_NE(found, after.ids.end());
  const ContainerInfo& moved = after.containers[size_t(found - after.ids.begin())];
  EXPECT_EQ(moved.name, renamed);
  EXPECT_TRUE(moved.running);
  EXPECT_TRUE(moved.status.starts_with("Up")) << moved.status;
}

// Discovery inspects only running containers: a stopped one's folder comes
// from the API's list, whose mounts are the inspect answer's byte for byte,
// and what the list gives of it is not held as if inspected. The record is
// the one discovery gives with every container's details held. Without the
// API every new container is inspected, as before.
TEST_F(InventoryDockerTest, DiscoveryInspectsOnlyRunningContainers) {
  const std::string s = unique_suffix();
  const std::string up_folder = folder("up pipe|<b>-" + s);
  const std::string down_folder = folder("down caf\xc3\xa9 \"q\"-" + s);
  TestContainer running(docker_, {"ro-up-" + s, true, {}, {{models_ + "/" + up_folder, "/model"}}, {}});
  TestContainer stopped(docker_, {"ro-down-" + s, false, {testing_support::free_local_port()},
                                  {{models_ + "/" + down_folder, "/model"}}, {"--served-model-name", "down"}});
  ASSERT_EQ(running.error(), "");
  ASSERT_EQ(stopped.error(), "");
  calls_ = root_ + "/calls";
  install_stand_in_tools();
  auto inspected = [&](const std::string& name) {
    const std::string id = trim_whitespace(docker(docker_, {"inspect", "--format", "{{.Id}}", name}).output);
    for (const std::string& line : noted_calls()) {
      if (line.find("/containers/" + id + "/json") != std::string::npos) return true;
      if (line.starts_with("inspect") && line.find(id) != std::string::npos) return true;
    }
    return false;
  };
  auto ours = [&](const Inventory& inventory, const std::string& name) -> std::pair<std::string, ContainerInfo> {
    for (size_t i = 0; i < inventory.containers.size(); ++i) {
      if (inventory.containers[i].name != name) continue;
      ContainerInfo c = inventory.containers[i];
      EXPECT_FALSE(c.status.empty()) << name;
      if (c.running) c.status.clear();  // "Up 1 second" may read "Up 2 seconds" by the next run
      return {inventory.ids[i], c};
    }
    ADD_FAILURE() << name << " not listed";
    return {};
  };
  for (const bool api : {true, false}) {
    SCOPED_TRACE(api ? "through the API" : "through docker ps");
    ScopedEnv tools("PATH", stand_in_path(api));
    const Inventory all = inventory_from_run(run_script(server_, inventory_script(ContainerDetails{}), 30));
    ASSERT_TRUE(all) << all.failure->message();
    forget_calls();
    const ScriptOutput run = run_script(server_, inventory_script(ContainerDetails{}, false, DetailsOf::Running), 30);
    const Inventory lean = inventory_from_run(run, nullptr, DetailsOf::Running);
    ASSERT_TRUE(lean) << run.output;
    EXPECT_TRUE(inspected(running.name()));
    EXPECT_EQ(inspected(stopped.name()), !api);
    EXPECT_EQ(ours(lean, running.name()), ours(all, running.name()));
    const auto [full_id, full] = ours(all, stopped.name());
    const auto [lean_id, bare] = ours(lean, stopped.name());
    EXPECT_EQ(bare.mounts, full.mounts);
    EXPECT_EQ(bare.running, false);
    EXPECT_EQ(bare.status, full.status);
    if (api) {
      EXPECT_EQ(lean_id, "");
      EXPECT_TRUE(bare.hostPorts.empty());
      EXPECT_NE(full.hostPorts, bare.hostPorts);
    } else {
      EXPECT_EQ(lean_id, full_id);
      EXPECT_EQ(bare, full);
    }
    KnownContainers known;
    known.remember(kServerId, lean);
    EXPECT_EQ(known.details(kServerId).count(full_id), api ? 0u : 1u);
  }

  // Discovery with nothing held, then with every container held (a listing
  // inspects them all): the same record.
  auto discover = [&] {
    Result<Json> record = call("discover_models");
    EXPECT_TRUE(record.has_value()) << record.error();
    return record ? Json::array({folder_entry(*record, up_folder), folder_entry(*record, down_folder)}) : Json();
  };
  state_->known_containers.remember(kServerId, Inventory{});
  const Json first = discover();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["container"], running.name());
  EXPECT_EQ(first[1], Json({{"name", down_folder}, {"container", stopped.name()}, {"running", false},
                            {"endpoint", nullptr}}));
  ASSERT_TRUE(call("list_containers").has_value());
  EXPECT_EQ(discover(), first);
}

// The inventory reads Docker's API through the socket where the CLI would use
// it, and the CLI where curl fails or a context is chosen; either way it
// lists the same container and image.
TEST_F(InventoryDockerTest, TheEngineIsReadThroughTheApiWhereTheCliWouldReachIt) {
  const std::string s = unique_suffix();
  TestContainer box(docker_, {"read-" + s, false, {}, {}, {}});
  ASSERT_EQ(box.error(), "");
  calls_ = root_ + "/calls";
  install_stand_in_tools();
  struct Case {
    std::string what;
    bool curl;
    std::optional<std::string> context;
    bool from_api;
  };
  const std::vector<Case> cases = {
      {"the socket", true, std::nullopt, true},
      {"no working curl", false, std::nullopt, false},
      {"a context chosen", true, "default", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv tools("PATH", stand_in_path(c.curl));
    ScopedEnv context("DOCKER_CONTEXT", c.context);
    const ScriptOutput run = run_script(server_, inventory_script(std::vector<std::string>{}, /*with_images=*/true), 30);
    EXPECT_NE(run.output.find(c.from_api ? "__LISTED__ api" : "__LISTED__ cli"), std::string::npos) << run.output;
    const Inventory inventory = inventory_from_run(run);
    ASSERT_TRUE(inventory) << run.output;
    const bool listed = std::any_of(inventory.containers.begin(), inventory.containers.end(),
                                    [&](const ContainerInfo& info) { return info.name == box.name(); });
    EXPECT_TRUE(listed) << run.output;
    const std::optional<std::string> images = images_of(run);
    ASSERT_TRUE(images.has_value()) << run.output;
    EXPECT_NE(images->find(docker_.image), std::string::npos) << *images;
  }
}

// Start, stop, restart and removal go through Docker's API, where the CLI is
// not even started; where curl fails they go through the CLI, which also
// gives Docker's own words when the engine refuses.
TEST_F(InventoryDockerTest, ContainerActionsThroughTheApiAndTheCli) {
  const std::string s = unique_suffix();
  calls_ = root_ + "/calls";
  install_stand_in_tools();
  auto state_of = [&](const std::string& name) {
    return trim_whitespace(docker(docker_, {"inspect", "--format", "{{.State.Status}}", name}).output);
  };

  for (const bool api : {true, false}) {
    SCOPED_TRACE(api ? "through the API" : "through the CLI");
    TestContainer box(docker_, {"act-" + std::string(api ? "a-" : "c-") + s, false, {}, {}, {}});
    ASSERT_EQ(box.error(), "");
    ScopedEnv tools("PATH", stand_in_path(api));
    forget_calls();
    EXPECT_EQ(ok_text("container_action", {{"name", box.name()}, {"action", "start"}}), "Started " + box.name() + ".");
    EXPECT_EQ(state_of(box.name()), "running");
    // Removing a running container is refused, in Docker's words.
    const std::string refused = error_text("container_action", {{"name", box.name()}, {"action", "remove"}});
    EXPECT_NE(refused.find("Failed to remove container"), std::string::npos) << refused;
    EXPECT_NE(refused.find("running container"), std::string::npos) << refused;
    EXPECT_EQ(ok_text("container_action", {{"name", box.name()}, {"action", "restart"}}),
              "Restarted " + box.name() + ".");
    EXPECT_EQ(ok_text("container_action", {{"name", box.name()}, {"action", "stop"}}), "Stopped " + box.name() + ".");
    EXPECT_EQ(state_of(box.name()), "exited");
    EXPECT_EQ(ok_text("container_action", {{"name", box.name()}, {"action", "remove"}}), "Removed " + box.name() + ".");
    EXPECT_NE(docker(docker_, {"inspect", box.name()}).code, 0) << "still there";
    // The CLI ran only for the refusal through the API; every step through it
    // (the test's own `docker inspect` calls aside).
    std::string noted;
    for (const std::string& line : noted_calls()) {
      const std::string verb = line.substr(0, line.find(' '));
      if (verb != "inspect" && verb != "curl") noted += verb + "\n";
    }
    EXPECT_EQ(noted, api ? "rm\n" : "start\nrm\nrestart\nstop\nrm\n");
  }
}

}  // namespace
}  // namespace lumivex
