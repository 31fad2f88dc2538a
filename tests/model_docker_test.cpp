// Model operations end to end: discovery, start, container control, logs and
// removal against the test run's real Docker engine, reached through the real
// SSH server, with a models folder of real directories and a symbolic link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <filesystem>
#include <fstream>

#include "commands/command_table.h"
#include "commands/discovery.h"
#include "commands/start_model.h"
#include "support/docker_host.h"
#include "support/docker_models_test.h"
#include "support/ssh_host.h"
#include "support/test_paths.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using testing_support::docker;
using testing_support::DockerHost;
using testing_support::free_local_port;

// The body of a GET of `url`, read with curl.
std::string http_get(const std::string& url) {
  // Runs curl with -sS, so only the response body reaches standard output; curl's error text goes
  // to standard error, which is never read, so a failed request returns an empty or partial
  // string.
  QProcess curl;
  curl.start("curl", {"-sS", "--max-time", "10", QString::fromStdString(url)});
  // The 15-second wait outlasts curl's own 10-second limit, so curl normally ends by itself before
  // the wait gives up.
  curl.waitForFinished(15000);
  return curl.readAllStandardOutput().toStdString();
}

// A suffix that keeps this test's folder (and so container) names apart from
// every other test sharing the engine.
std::string unique_suffix() {
  // The process id keeps test processes sharing the engine apart, and the counter keeps calls
  // within one process apart: pid 4242 gives "4242x0", then "4242x1".
  static int counter = 0;
  return std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

class ModelDockerTest : public testing_support::DockerModelsTest {
 protected:
  // Every command these tests send goes through the SSH server rather than running locally.
  ModelDockerTest() { setup_.through_ssh = true; }

  // Runs discover_models with no arguments; a failure is recorded without stopping the test and a
  // null Json is returned, so the later expectations report the mismatch.
  Json discover() {
    CommandResult result = call("discover_models", Json::object());
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? *result : Json();
  }
};

// A TCP socket bound to a port the system picks on `address`, so that the
// port is taken while it lives; listen() makes it answer connections too.
class BoundPort {
 public:
  // sin_port is left at zero by the value-initialisation, so bind lets the system choose a free
  // port and getsockname reads it back; if socket, bind or getsockname fails, port_ stays 0.
  explicit BoundPort(in_addr_t address) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof bound;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      port_ = ntohs(bound.sin_port);
    }
  }
  // Copies are forbidden so that exactly one object owns and closes the descriptor.
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;
  ~BoundPort() { close(); }
  uint16_t port() const { return port_; }
  // Fails when no port was bound; a backlog of 1 is enough because the tests only need the port to
  // be busy, not to serve anything.
  bool listen() { return port_ != 0 && ::listen(fd_, 1) == 0; }
  // Resetting fd_ to -1 makes a second close, including the destructor's after an explicit close,
  // do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // -1 when socket() failed or after close().
  int fd_;
  uint16_t port_ = 0;
};

TEST_F(ModelDockerTest, DiscoveryListsFoldersAndLinksOnly) {
  const std::string s = unique_suffix();
  // The names are made in reverse and mixed case so the expected listing checks the sort: byte
  // order would put "B-" before "a-", but the listing orders them a, B, c, ignoring case.
  for (const std::string& name : {"c-" + s, "B-" + s, "a-" + s}) folder(name);
  fs::create_directories(root_ + "/elsewhere");
  // A symbolic link to a directory outside the models folder is listed like a folder, under its
  // link name.
  fs::create_directory_symlink(root_ + "/elsewhere", models_ + "/linked-" + s);
  // The huggingface folder, the hidden .cache folder and the plain file below must all be left out
  // of the listing.
  fs::create_directories(models_ + "/huggingface");
  fs::create_directories(models_ + "/.cache");
  std::ofstream(models_ + "/notes.txt") << "not a model\n";

  // Names are collected in the order discovery returns them, so the comparison checks order as
  // well as membership.
  Json record = discover();
  Json listed = Json::array();
  for (const Json& entry : record["folders"]) listed.push_back(entry["name"]);
  EXPECT_EQ(listed, Json({"a-" + s, "B-" + s, "c-" + s, "linked-" + s}));
  EXPECT_EQ(record["errors"], Json::array());
  // The engine's image list must include the image these tests run.
  EXPECT_NE(std::find(record["images"].begin(), record["images"].end(), Json(docker_.image)), record["images"].end())
      << record["images"].dump();

  Settings settings = state_->settings();
  // A directory that does not exist gives an empty folder list plus an error rather than failing
  // the command; the error repeats the path as configured, trailing slash included.
  settings.servers[0].modelsDirectory = models_ + "/missing/";
  state_->replace_settings(settings);
  record = discover();
  EXPECT_EQ(record["folders"], Json::array());
  ASSERT_GE(record["errors"].size(), 1u);
  EXPECT_EQ(record["errors"][0], "Model directory not found: " + models_ + "/missing/");
}

TEST_F(ModelDockerTest, StartServeStopRestartAndRemoveQwen) {
  // The container name comes from the folder name: "Qwen2.5-7B-Instruct" is lower-cased and its
  // dot becomes a hyphen, giving "qwen2-5-7b-instruct".
  const std::string model = folder("Qwen2.5-7B-Instruct");
  const std::string container = "qwen2-5-7b-instruct";
  own_container(container);
  const std::string host = "http://" + server_.hostname + ":";

  // A new container: planned, created and started.
  const std::string started = ok_text("start_model", {{"model", model}});
  const std::string prefix = "Starting container " + container + " on port ";
  ASSERT_EQ(started.rfind(prefix, 0), 0u) << started;
  // stoi reads only the leading digits, so text such as "8123. vLLM can take..." yields 8123 and
  // stops at the period.
  const int port = std::stoi(started.substr(prefix.size()));
  const VllmSettings vllm = state_->settings().vllm;
  EXPECT_GE(port, vllm.portRangeStart);
  EXPECT_LE(port, vllm.portRangeEnd);
  const std::string api = host + std::to_string(port) + "/v1";
  EXPECT_EQ(started, prefix + std::to_string(port) + ". vLLM can take a few minutes to load; the API will be at " + api);

  // Mounted at /model, port 8000 published, the folder as served name.
  testing_support::DockerRun inspect = docker(
      docker_, {"inspect", "--format",
                "{{range .Mounts}}{{.Source}}>{{.Destination}};{{end}}|{{(index (index .HostConfig.PortBindings "
                "\"8000/tcp\") 0).HostPort}}|{{json .Config.Cmd}}",
                container});
  ASSERT_EQ(inspect.code, 0) << inspect.output;
  EXPECT_EQ(inspect.output, models_ + "/" + model + ">/model;|" + std::to_string(port) +
                                "|[\"--model\",\"/model\",\"--max-model-len\",\"8192\",\"--served-model-name\","
                                "\"Qwen2.5-7B-Instruct\"]\n");
  // The API is polled until it lists models or the wait ends; only then is /models read.
  ASSERT_TRUE(testing_support::wait_for_models(port, 30));
  // Parsing with exceptions off turns an empty or broken curl body into a discarded value, which
  // the next assertion catches.
  const Json models = Json::parse(http_get(api + "/models"), nullptr, false);
  ASSERT_FALSE(models.is_discarded());
  EXPECT_EQ(models["data"][0]["id"], model);

  Json record = discover();
  EXPECT_EQ(folder_entry(record, model),
            Json({{"name", model}, {"container", container}, {"running", true}, {"endpoint", api}}));
  // The running list names the image and the container together in its source, and repeats the
  // endpoint.
  Json running_entry = Json({{"name", model},
                             {"source", docker_.image + " \xc2\xb7 container " + container},
                             {"endpoint", api},
                             {"container", container}});
  EXPECT_NE(std::find(record["running"].begin(), record["running"].end(), running_entry), record["running"].end())
      << record["running"].dump();

  // A second start on a running model makes nothing new and reports the existing container and
  // endpoint.
  EXPECT_EQ(ok_text("start_model", {{"model", model}}),
            model + " is already running in container " + container + " at " + api + ".");
  // Removing a model folder is refused while a running container serves it.
  EXPECT_EQ(error_text("remove_model", {{"model", model}}),
            "Cannot remove model " + model + " while container " + container + " is running. Stop the container first.");
  // Docker itself refuses to remove a running container; its exit code and text follow the prefix.
  const std::string refused = error_text("container_action", {{"name", container}, {"action", "remove"}});
  EXPECT_EQ(refused.rfind("Failed to remove container (exit code 1): ", 0), 0u) << refused;

  EXPECT_EQ(ok_text("container_action", {{"name", container}, {"action", "stop"}}), "Stopped " + container + ".");
  EXPECT_EQ(folder_entry(discover(), model),
            Json({{"name", model}, {"container", container}, {"running", false}, {"endpoint", nullptr}}));
  // Starting a stopped model says "Started container" with the same name, not the "Starting
  // container" of a new one.
  EXPECT_EQ(ok_text("start_model", {{"model", model}}), "Started container " + container + " at " + api + ".");
  EXPECT_EQ(ok_text("container_action", {{"name", container}, {"action", "restart"}}), "Restarted " + container + ".");
  EXPECT_EQ(ok_text("container_action", {{"name", container}, {"action", "start"}}), "Started " + container + ".");
  EXPECT_NE(ok_text("container_logs", {{"name", container}}).find("serving Qwen2.5-7B-Instruct on port 8000\n"),
            std::string::npos);

  // The order matters: the folder can only be removed once the container is stopped, and the
  // container is removed after it, so stopping it again fails with Docker's exit code 1.
  EXPECT_EQ(ok_text("container_action", {{"name", container}, {"action", "stop"}}), "Stopped " + container + ".");
  EXPECT_EQ(ok_text("remove_model", {{"model", model}}), "Removed " + model + ".");
  EXPECT_FALSE(fs::exists(models_ + "/" + model));
  EXPECT_EQ(ok_text("container_action", {{"name", container}, {"action", "remove"}}), "Removed " + container + ".");
  const std::string gone = error_text("container_action", {{"name", container}, {"action", "stop"}});
  EXPECT_EQ(gone.rfind("Failed to stop container (exit code 1): ", 0), 0u) << gone;
}

// Docker reads -v's value up to its colons and --mount's as comma-separated
// fields with quotes: folder names holding those characters are mounted whole
// and matched to their container afterwards.
TEST_F(ModelDockerTest, FolderNamesWithColonsCommasAndQuotesAreMountedWhole) {
  const std::string s = unique_suffix();
  for (const std::string& model : {"qwen:7b-" + s, "a:b,c\"d-" + s}) {
    folder(model);
    const std::string started = ok_text("start_model", {{"model", model}});
    const std::string prefix = "Starting container ";
    ASSERT_EQ(started.rfind(prefix, 0), 0u) << started;
    // The container name is the word between "Starting container " and the next space.
    const std::string container = started.substr(prefix.size(), started.find(' ', prefix.size()) - prefix.size());
    remove_at_end(container);
    testing_support::DockerRun inspect =
        docker(docker_, {"inspect", "--format", "{{json .Mounts}}|{{json .Config.Cmd}}", container});
    ASSERT_EQ(inspect.code, 0) << inspect.output;
    const std::string text = inspect.output;
    // The output is split at the first '|': the mounts as JSON before it, the command after; a
    // single mount whose source is the whole folder name shows the name was not cut at its colon,
    // comma or quote.
    const Json mounts = Json::parse(text.substr(0, text.find('|')), nullptr, false);
    ASSERT_TRUE(mounts.is_array() && mounts.size() == 1) << text;
    EXPECT_EQ(mounts[0]["Source"], models_ + "/" + model);
    EXPECT_EQ(mounts[0]["Destination"], "/model");
    // The last command argument is the served model name, which keeps the folder name unchanged.
    EXPECT_EQ(Json::parse(text.substr(text.find('|') + 1)).back(), model);
    // The running container is found again: no second one is made.
    EXPECT_EQ(ok_text("start_model", {{"model", model}}).rfind(model + " is already running in container " + container, 0),
              0u);
  }
}

TEST_F(ModelDockerTest, NameCollisionsAndAnExhaustedRange) {
  const std::string s = unique_suffix();
  // Both folder names turn into the same container name ("Coll-" lower-cased, "coll." with its dot
  // made a hyphen), so the second start must pick "coll-<suffix>-2".
  const std::string first = folder("Coll-" + s), second = folder("coll." + s);
  const std::string base = "coll-" + s;
  own_container(base);
  own_container(base + "-2");
  EXPECT_NE(ok_text("start_model", {{"model", first}}).find("container " + base + " on port"), std::string::npos);
  EXPECT_NE(ok_text("start_model", {{"model", second}}).find("container " + base + "-2 on port"), std::string::npos);

  // Every port of a one-port range is taken by a listening socket.
  BoundPort listener(INADDR_LOOPBACK);
  ASSERT_TRUE(listener.listen());
  const uint16_t taken = listener.port();

  const std::string third = folder("third-" + s);
  own_container("third-" + s);
  struct Range {
    uint16_t start, end;
  };
  // The first range holds only the taken port; the second has its start above its end and holds no
  // port at all. Both must give the same error.
  for (Range range : {Range{taken, taken}, Range{8005, 8000}}) {
    Settings settings = state_->settings();
    settings.vllm.portRangeStart = range.start;
    settings.vllm.portRangeEnd = range.end;
    state_->replace_settings(settings);
    EXPECT_EQ(error_text("start_model", {{"model", third}}), "No available host port found.");
  }
  // The port is freed before the last check, which shows no refused start left a container behind.
  listener.close();
  EXPECT_NE(docker(docker_, {"inspect", "third-" + s}).code, 0) << "a container was created";
}

TEST_F(ModelDockerTest, LogsAreClampedAndEmptyLogsSaySo) {
  const std::string s = unique_suffix();
  const std::string chatty = "chatty-" + s, quiet = "quiet-" + s;
  own_container(chatty);
  own_container(quiet);
  // The container writes line1 to line30 to standard output and one line to standard error, then
  // sleeps so it keeps running while its logs are read.
  testing_support::DockerRun ran = docker(
      docker_, {"run", "-d", "--name", chatty, "--entrypoint", "/bin/sh", docker_.image, "-c",
                "i=1; while [ $i -le 30 ]; do echo line$i; i=$((i+1)); done; echo oops >&2; sleep 600"});
  ASSERT_EQ(ran.code, 0) << ran.output;
  // A created but never started container has no logs at all.
  ASSERT_EQ(docker(docker_, {"create", "--name", quiet, docker_.image}).code, 0);

  std::string all;
  // Logs are read up to 100 times, 50 ms apart (about 5 seconds), until the standard-error line
  // shows the whole output was written.
  for (int i = 0; i < 100 && all.find("oops") == std::string::npos; ++i) {
    all = ok_text("container_logs", {{"name", chatty}});
    if (all.find("oops") == std::string::npos) usleep(50000);
  }
  // Counts newline characters, so a last line without one would not be counted.
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(lines(all), 31) << all;  // no tail: up to 200 lines, standard error included
  EXPECT_EQ(all.back(), '\n');
  struct Case {
    Json tail;
    long expected;
  };
  // Each tail is clamped into a range: 0, 5 and 10 all give 10 lines, 11 gives 11, and a missing
  // tail or 9000 gives the whole 31-line log, since 31 lies under the upper bound.
  for (const Case& c : std::vector<Case>{{0u, 10}, {5u, 10}, {10u, 10}, {11u, 11}, {nullptr, 31}, {9000u, 31}}) {
    EXPECT_EQ(lines(ok_text("container_logs", {{"name", chatty}, {"tail", c.tail}})), c.expected) << c.tail;
  }
  EXPECT_EQ(ok_text("container_logs", {{"name", quiet}, {"tail", 50u}}), "No logs yet.");
  // A container that does not exist fails, with Docker's error after the prefix.
  const std::string missing = error_text("container_logs", {{"name", "absent-" + s}});
  EXPECT_EQ(missing.rfind("Failed to load logs. ", 0), 0u) << missing;
}

TEST_F(ModelDockerTest, RemovalOfFoldersLinksAndQuotedNames) {
  const std::string s = unique_suffix();
  // The apostrophe checks that the name survives the quoting of the removal command; the file
  // inside shows a non-empty folder is removed.
  const std::string quoted = folder("it's-" + s);
  std::ofstream(models_ + "/" + quoted + "/weights.bin") << "weights";
  const std::string mounted = folder("mounted-" + s);
  // A stopped container mounting the folder does not block removal, unlike the running one in the
  // Qwen test.
  testing_support::TestContainer stopped(docker_, {"stopped", false, {}, {{models_ + "/" + mounted, "/model"}}, {}});
  ASSERT_EQ(stopped.error(), "");
  fs::create_directories(root_ + "/target");
  std::ofstream(root_ + "/target/keep.txt") << "keep";
  // The link points at a folder holding a file; removing the model must delete the link only and
  // leave the target's contents.
  fs::create_directory_symlink(root_ + "/target", models_ + "/link-" + s);

  EXPECT_EQ(ok_text("remove_model", {{"model", quoted}}), "Removed " + quoted + ".");
  EXPECT_FALSE(fs::exists(models_ + "/" + quoted));
  EXPECT_EQ(ok_text("remove_model", {{"model", mounted}}), "Removed " + mounted + ".");  // stopped container
  EXPECT_EQ(ok_text("remove_model", {{"model", "link-" + s}}), "Removed link-" + s + ".");
  EXPECT_FALSE(fs::exists(models_ + "/link-" + s));
  EXPECT_TRUE(fs::exists(root_ + "/target/keep.txt")) << "removal followed the link";
  // A folder that is not there fails with exit code 2 and a message saying the folder was not
  // found.
  EXPECT_EQ(error_text("remove_model", {{"model", "gone-" + s}}),
            "Failed to remove model (exit code 2): Model folder not found.");
}

TEST_F(ModelDockerTest, UnsafeNamesNeverReachAScript) {
  // A sentinel beside the models folder: a name escaping the folder would hit it.
  std::ofstream(root_ + "/sentinel") << "x";
  const std::string s = unique_suffix();
  // Each name is empty, a path step ("." or ".."), holds a path separator (/ or \) or a newline;
  // all are refused before any command runs.
  for (const std::string& model : {std::string(".."), std::string("."), std::string(""), "../" + s, s + "/x",
                                   std::string("a\\b"), std::string("a\nb")}) {
    EXPECT_EQ(error_text("remove_model", {{"model", model}}), "Please select a model first.");
    EXPECT_EQ(error_text("start_model", {{"model", model}}), "Please select a model first.");
  }
  // The sentinel and the models folder still exist, so no refused name deleted anything.
  EXPECT_TRUE(fs::exists(root_ + "/sentinel"));
  EXPECT_TRUE(fs::exists(models_));

  struct Case {
    std::string name, action, error;
  };
  // Container names with a shell separator, a space, a slash or a leading hyphen are refused as no
  // selection; actions are matched exactly, so "Stop", "" and "rm" are unknown.
  const std::vector<Case> cases = {
      {"", "explode", "No container selected."},
      {"a;touch " + root_ + "/pwned", "stop", "No container selected."},
      {"a b", "stop", "No container selected."},
      {"../a", "stop", "No container selected."},
      {"-rf", "remove", "No container selected."},
      {"ok-name", "Stop", "Unknown action."},
      {"ok-name", "", "Unknown action."},
      {"ok-name", "rm", "Unknown action."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text("container_action", {{"name", c.name}, {"action", c.action}}), c.error) << c.name;
  }
  // A command substitution in the log name is refused too, and the absent pwned file shows no
  // shell ran either injected command.
  EXPECT_EQ(error_text("container_logs", {{"name", "$(touch " + root_ + "/pwned)"}}), "No container selected.");
  EXPECT_FALSE(fs::exists(root_ + "/pwned"));
}

}  // namespace
}  // namespace lumivex

namespace lumivex {
namespace {

using testing_support::ContainerSpec;
using testing_support::TestContainer;

TEST_F(ModelDockerTest, DiscoveryNamesTheContainerThatServesEachFolder) {
  const std::string s = unique_suffix();
  const std::string both = folder("both-" + s), stopped = folder("stopped-" + s), bare = folder("bare-" + s);
  const std::string idle = folder("idle-" + s);
  const int port = free_local_port();
  // The mount source ends in a slash, so folders must be matched to containers even when the path
  // carries a trailing separator.
  auto mount = [&](const std::string& name) { return std::pair(models_ + "/" + name + "/", std::string("/model")); };
  TestContainer serving(docker_, {"serving", true, {port}, {mount(both)}, {"--served-model-name", "srv-" + s}});
  // A stopped container mounting the same folder as a running one is not the one named; the
  // running one wins.
  TestContainer resting(docker_, {"resting", false, {}, {mount(both)}, {}});
  TestContainer old1(docker_, {"old1", false, {}, {mount(stopped)}, {}});
  TestContainer old2(docker_, {"old2", false, {}, {mount(stopped)}, {}});
  // A running container with no published port is named but gives no endpoint.
  TestContainer plain(docker_, {"plain", true, {}, {mount(bare)}, {}});
  for (const TestContainer* c : {&serving, &resting, &old1, &old2, &plain}) ASSERT_EQ(c->error(), "") << c->name();

  const Json record = discover();
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  EXPECT_EQ(folder_entry(record, both),
            Json({{"name", both}, {"container", serving.name()}, {"running", true}, {"endpoint", api}}));
  // Both stopped: the later one in inventory order (by name) is named.
  EXPECT_EQ(folder_entry(record, stopped), Json({{"name", stopped},
                                                 {"container", std::max(old1.name(), old2.name())},
                                                 {"running", false},
                                                 {"endpoint", nullptr}}));
  EXPECT_EQ(folder_entry(record, bare),
            Json({{"name", bare}, {"container", plain.name()}, {"running", true}, {"endpoint", nullptr}}));
  EXPECT_EQ(folder_entry(record, idle),
            Json({{"name", idle}, {"container", nullptr}, {"running", false}, {"endpoint", nullptr}}));

  const std::string dot = " \xc2\xb7 container ";
  const Json& running = record["running"];
  // A running entry's name is the container's --served-model-name when given, otherwise the image
  // name, as for plain.
  for (const Json& expected :
       {Json({{"name", "srv-" + s},
              {"source", docker_.image + dot + serving.name()},
              {"endpoint", api},
              {"container", serving.name()}}),
        Json({{"name", docker_.image},
              {"source", docker_.image + dot + plain.name()},
              {"endpoint", nullptr},
              {"container", plain.name()}})}) {
    EXPECT_NE(std::find(running.begin(), running.end(), expected), running.end()) << expected.dump();
  }
  // Stopped containers such as resting never appear in the running list.
  for (const Json& entry : running) EXPECT_EQ(entry["source"].get<std::string>().find("resting"), std::string::npos);
}

TEST_F(ModelDockerTest, DiscoveryCollectsEveryProblemAndKeepsGoing) {
  folder("kept");
  struct Case {
    std::string label;
    Server server;
    std::vector<std::string> errors;  // exact, or a prefix when ending in "*"
    bool folders_listed;
  };
  // A directory of only whitespace counts as not configured, so no folders are listed.
  Server blank = server_;
  blank.modelsDirectory = " \t";
  // Without Docker the folders are still listed, each with no container, and the only error says
  // Docker is missing.
  Server without_docker = testing_support::ssh_test_server_without_docker();
  without_docker.modelsDirectory = models_;
  Server unreachable = server_;
  // Nothing listens on a free local port, so the SSH connection is refused; the folder and
  // container lookups each fail and each adds its own error with the same ssh text.
  unreachable.port = static_cast<uint16_t>(free_local_port());
  const std::string refused = "Failed to discover models: ssh: connect to host 127.0.0.1 port " +
                              std::to_string(unreachable.port) + ": Connection refused";
  const std::vector<Case> cases = {
      {"blank directory", blank, {"Model Directory is not configured. Set it in Settings."}, false},
      {"no docker", without_docker, {"Docker is not available on this machine."}, true},
      {"unreachable", unreachable,
       {refused, "Failed to discover containers: " + refused.substr(std::string("Failed to discover models: ").size())},
       false},
  };
  for (const Case& c : cases) {
    Settings settings = state_->settings();
    // The server list is replaced by this one server, so discovery can only use it.
    settings.servers = {c.server};
    state_->replace_settings(settings);
    // Discovery problems go into the record's errors while the call still succeeds; only a bad
    // server id makes the call itself fail.
    Result<DiscoveryRecord> record = discover_models(*state_, c.server.id);
    ASSERT_TRUE(record.has_value()) << c.label;
    EXPECT_EQ(record->errors, c.errors) << c.label;
    EXPECT_EQ(record->folders.size(), c.folders_listed ? 1u : 0u) << c.label;
    if (c.folders_listed) EXPECT_EQ(record->folders[0].container, std::nullopt);
  }
  // An id that is not a UUID is refused before lookup; a well-formed id with no matching server
  // gives the not-found message.
  EXPECT_EQ(discover_models(*state_, "not-a-uuid").error(), "Invalid server id.");
  EXPECT_EQ(discover_models(*state_, "11111111-2222-4333-8444-555555555555").error(),
            "Server not found. Add one in Settings.");
}

TEST_F(ModelDockerTest, StartReportsDockerRefusals) {
  const std::string s = unique_suffix();
  const std::string parked = folder("parked-" + s);
  const std::string fresh = folder("fresh-" + s);
  own_container("fresh-" + s);

  // A stopped container whose host port has since been taken cannot start.
  BoundPort listener(INADDR_ANY);
  ASSERT_GT(listener.port(), 0);
  const int taken = listener.port();
  TestContainer container(docker_, {"parked", false, {taken}, {{models_ + "/" + parked, "/model"}}, {}});
  ASSERT_EQ(container.error(), "");
  // Listening now, the socket holds the port when start_model starts the stopped container, so
  // Docker's start fails.
  ASSERT_TRUE(listener.listen());
  const std::string start_failed = error_text("start_model", {{"model", parked}});
  // Closed right after the start so the port is released even if the expectations below fail.
  listener.close();
  EXPECT_EQ(start_failed.rfind("Failed to start container: ", 0), 0u) << start_failed;
  // The message carries Docker's own text after the prefix, not the prefix alone.
  EXPECT_GT(start_failed.size(), std::string("Failed to start container: ").size());

  Settings settings = state_->settings();
  // The fresh folder has no container yet, so its start reaches the pull step and fails there on
  // this name.
  settings.vllm.image = "Not A Valid Reference";
  state_->replace_settings(settings);
  // Docker does not have an image of that name: pulling it is refused.
  const std::string pull_failed = error_text("start_model", {{"model", fresh}});
  EXPECT_EQ(pull_failed.rfind("Failed to pull image Not A Valid Reference: ", 0), 0u) << pull_failed;

  // The server is swapped for one without Docker, and start_model is called directly with its id.
  settings.servers = {testing_support::ssh_test_server_without_docker()};
  settings.servers[0].modelsDirectory = models_;
  state_->replace_settings(settings);
  Result<std::string> no_docker = start_model(*state_, settings.servers[0].id, fresh);
  EXPECT_EQ(no_docker.error(), "Docker is not available on this machine.");
}

}  // namespace
}  // namespace lumivex
