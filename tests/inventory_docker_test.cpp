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
#include "base/text.h"
#include "docker/container_plan.h"
#include "exec/runner.h"
#include "support/docker_host.h"
#include "support/docker_models_test.h"
#include "support/scoped_env.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using testing_support::ContainerSpec;
using testing_support::docker;
using testing_support::DockerHost;
using testing_support::ScopedEnv;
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

  // A `docker` that answers as a socket without permission does, and the
  // real client facing a daemon that is not there.
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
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
    const std::string started = ok_text("start_model", {{"model", name}});
    const std::string prefix = "Starting container ";
    ASSERT_EQ(started.rfind(prefix, 0), 0u) << started;
    const std::string container = started.substr(prefix.size(), started.find(" on port ") - prefix.size());
    containers_.push_back(container);
    const std::string port = started.substr(started.find(" on port ") + 9, started.find(". vLLM") -
                                                                              started.find(" on port ") - 9);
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

// The containers seen last time only decide what may start early: whatever
// the hint holds (all of them, some, a removed one's, words that are no ids)
// and whether or not the server can keep a temporary file, the inventory is
// the one a run without a hint reads. The test's own containers are compared,
// since other tests share the engine.
TEST_F(InventoryDockerTest, KnownContainersOnlyDecideWhatStartsEarly) {
  const std::string s = unique_suffix();
  const std::string served = folder("hinted-" + s);
  TestContainer running(docker_, {"up-" + s, true, {}, {{models_ + "/" + served, "/model"}}, {}});
  TestContainer stopped(docker_, {"down-" + s, false, {}, {}, {}});
  ASSERT_EQ(running.error(), "");
  ASSERT_EQ(stopped.error(), "");
  std::string gone_id;
  {
    TestContainer gone(docker_, {"gone-" + s, false, {}, {}, {}});
    ASSERT_EQ(gone.error(), "");
    gone_id = trim_whitespace(docker(docker_, {"inspect", "--format", "{{.Id}}", gone.name()}).output);
  }
  const std::string running_id = trim_whitespace(docker(docker_, {"inspect", "--format", "{{.Id}}", running.name()}).output);
  ASSERT_TRUE(is_container_id(running_id)) << running_id;

  auto ours = [&](const Inventory& inventory) {
    std::vector<ContainerInfo> mine;
    for (ContainerInfo c : inventory.containers) {
      if (c.name != running.name() && c.name != stopped.name()) continue;
      EXPECT_FALSE(c.status.empty()) << c.name;
      c.status.clear();  // "Up 1 second" may read "Up 2 seconds" by the next run
      mine.push_back(c);
    }
    return mine;
  };
  const Inventory cold = inventory_from_run(run_script(server_, INVENTORY_SCRIPT, 30));
  ASSERT_TRUE(cold) << cold.failure->message();
  const std::vector<ContainerInfo> expected = ours(cold);
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_NE(std::find(cold.ids.begin(), cold.ids.end(), running_id), cold.ids.end());
  EXPECT_EQ(inventory_script({}), INVENTORY_SCRIPT);

  struct Case {
    std::string what;
    std::vector<std::string> known;
    std::string prefix;  // shell lines ahead of the script
  };
  const std::vector<Case> cases = {
      {"all seen", cold.ids, ""},
      {"one seen", {running_id}, ""},
      {"a removed one", {gone_id, running_id}, ""},
      {"no ids", {"'; touch /tmp/lvx-hint-" + s + "; '", "ABC", running_id.substr(0, 12)}, ""},
      {"no temporary folder", cold.ids, "TMPDIR=/nonexistent/lumivex; export TMPDIR\n"},
      {"a file that cannot be written", cold.ids, "ulimit -f 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Inventory hinted = inventory_from_run(run_script(server_, c.prefix + inventory_script(c.known), 30));
    ASSERT_TRUE(hinted) << hinted.failure->message();
    EXPECT_EQ(ours(hinted), expected);
    EXPECT_NE(std::find(hinted.ids.begin(), hinted.ids.end(), running_id), hinted.ids.end());
    EXPECT_EQ(std::count(hinted.ids.begin(), hinted.ids.end(), running_id), 1) << "inspected twice";
  }
  EXPECT_FALSE(fs::exists("/tmp/lvx-hint-" + s));

  // A hinted inspect runs while `docker ps` lists: in this `docker` each of
  // the two waits until the other has begun (or ten seconds have passed),
  // and the order of events is noted.
  const std::string bin = root_ + "/hint-bin";
  const std::string events = root_ + "/events";
  fs::create_directories(bin);
  const std::string real = trim_whitespace(run_script(server_, "command -v docker", 5).output);
  std::ofstream(bin + "/docker") << "#!/bin/sh\n"
                                    "log=" << shell_quote(events) << "\n"
                                    "echo \"begin $1\" >>\"$log\"\n"
                                    "case \"$1\" in ps) other=inspect ;; *) other=ps ;; esac\n"
                                    "n=0; while ! grep -q \"^begin $other\" \"$log\" && [ $n -lt 100 ]; do "
                                    "sleep 0.1; n=$((n+1)); done\n"
                                    << shell_quote(real) << " \"$@\"; s=$?\n"
                                    "echo \"end $1\" >>\"$log\"\n"
                                    "exit $s\n";
  fs::permissions(bin + "/docker", fs::perms::owner_all);
  ScopedEnv path("PATH", bin + ":" + ::getenv("PATH"));
  const Inventory hinted = inventory_from_run(run_script(server_, inventory_script(cold.ids), 60));
  ASSERT_TRUE(hinted) << hinted.failure->message();
  EXPECT_EQ(ours(hinted), expected);
  std::ifstream log(events);
  const std::string order((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_LT(order.find("begin inspect"), order.find("end ps")) << order;
  EXPECT_LT(order.find("begin ps"), order.find("end inspect")) << order;
}

}  // namespace
}  // namespace lumivex
