// Who can reach a started model, end to end: the real Docker engine reached
// through the real SSH server, the real keychain (gnome-keyring on the test
// run's session bus), and requests from this computer's loopback address and
// from another of its addresses (the test engine's bridge). The key never
// shows on a command line of either side (the SSH test host is this machine,
// so one `ps` sees both), in the container's command, its log or the files
// Lumivex writes.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "commands/model_keys.h"
#include "exec/keychain.h"
#include "support/docker_models_test.h"
#include "support/http_get.h"
#include "support/shell.h"
#include "support/keyring_host.h"
#include "support/test_paths.h"

namespace lumivex {
namespace {

using namespace testing_support;

// The IPv4 address of the test engine's bridge: this computer, but not its
// loopback address.
std::string bridge_address() {
  std::ifstream file(test_state_dir() + "/docker_bridge");
  std::string name;
  std::getline(file, name);
  std::string found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || name != it->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string command_lines() {
  const ScriptOutput ps = testing_support::run_script(Server{"", "", "local"}, "ps -eo args", 10);
  return ps.output;
}

// Samples every process's command line while it lives.
class CommandLineWatch {
 public:
  CommandLineWatch() : thread_([this] {
      while (!stop_) {
        const std::string seen = command_lines();
        std::lock_guard lock(mutex_);
        seen_ += seen;
      }
    }) {}
  ~CommandLineWatch() { finish(); }
  std::string finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string seen_;
  std::thread thread_;
};

class AccessDockerTest : public DockerModelsTest {
 protected:
  AccessDockerTest() { setup_.through_ssh = true; }
  void SetUp() override {
    use_session_bus(keyring_bus("bus"));
    ensure_core_application();
    DockerModelsTest::SetUp();
  }
  void set_access(const std::string& model, const std::string& access) {
    Settings settings = state_->settings();
    settings.modelSettings.push_back({server_.id, model, std::nullopt, std::nullopt, std::nullopt, access});
    state_->replace_settings(settings);
  }
  // Starts `model` and answers its port.
  int start(const std::string& model) {
    const std::string port = DockerModelsTest::start(model).port;
    return port.empty() ? 0 : std::stoi(port);
  }
  std::string keychain_key(const std::string& model) {
    return system_keychain().read(kKeyService, "api-key/" + server_.id + "/" + model).secret;
  }
};

TEST_F(AccessDockerTest, AKeyGuardsTheApiAndStaysOutOfEveryCommandLineLogAndFile) {
  const std::string model = folder("key-" + std::to_string(::getpid()));
  CommandLineWatch watch;
  const int port = start(model);
  const std::string seen = watch.finish();
  ASSERT_GT(port, 0);
  const std::string key = keychain_key(model);
  ASSERT_EQ(key.size(), 43u) << "256 random bits, base64url";
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(seen.find(key), std::string::npos) << "the key was on a command line";
  EXPECT_NE(seen.find("docker"), std::string::npos) << "the watch saw the start";

  // The container has it in its environment, nowhere else.
  DockerRun inspect = docker(docker_, {"inspect", "--format", "{{json .Config.Env}}|{{json .Config.Cmd}}|{{json .Args}}|{{json .Config.Labels}}", model});
  ASSERT_EQ(inspect.code, 0) << inspect.output;
  const size_t bar = inspect.output.find('|');
  EXPECT_NE(inspect.output.substr(0, bar).find("VLLM_API_KEY=" + key), std::string::npos);
  EXPECT_EQ(inspect.output.substr(bar).find(key), std::string::npos) << inspect.output;
  EXPECT_NE(inspect.output.find("\"org.lumivex.access\":\"key\""), std::string::npos) << inspect.output;

  ASSERT_TRUE(wait_for_models(port, 30));
  const std::string bridge = bridge_address();
  ASSERT_FALSE(bridge.empty());
  for (const std::string& address : {std::string("127.0.0.1"), bridge}) {
    EXPECT_EQ(http_get(address, port, "/v1/models").status, 401) << address;
    EXPECT_EQ(http_get(address, port, "/v1/models", "Bearer " + key).status, 200) << address;
    EXPECT_EQ(http_get(address, port, "/health").status, 200) << address;
  }

  // What Lumivex answers and writes holds no key.
  CommandResult access = call("model_access", {{"model", model}});
  ASSERT_TRUE(access.has_value()) << access.error();
  EXPECT_EQ((*access)["access"], "key");
  EXPECT_EQ((*access)["keyStored"], true);
  EXPECT_EQ((*access)["endpoint"], "http://127.0.0.1:" + std::to_string(port) + "/v1");
  std::string copied;
  state_->put_on_clipboard = [&](const std::string& text) { copied = text; };
  CommandResult copy = call("copy_model_key", {{"model", model}});
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(copied, key);
  EXPECT_EQ(copy->dump().find(key), std::string::npos);
  ASSERT_TRUE(call("save_settings", {{"settings", settings_to_json(state_->settings())}}).has_value());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    std::stringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    EXPECT_EQ(text.str().find(key), std::string::npos) << entry.path();
  }
  EXPECT_EQ(docker(docker_, {"logs", model}).output.find(key), std::string::npos);
  EXPECT_EQ(testing_support::run_script(Server{"", "", "local"}, "cat /tmp/tmp.* 2>/dev/null", 10).output.find(key), std::string::npos)
      << "the env file was left behind";

  // Lumivex's own probe sends the key: ready; a key the server does not
  // take reads as refused, never as loading. Neither the probes nor the
  // rotation put a key on a command line.
  CommandLineWatch later;
  CommandResult status = call("model_status", {{"name", model}});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["state"], "ready") << status->dump();
  ASSERT_TRUE(system_keychain().store(kKeyService, "api-key/" + server_.id + "/" + model, "wrong-key-0123456789").ok());
  state_->model_keys.use_store(system_keychain());
  status = call("model_status", {{"name", model}});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["state"], "refused") << status->dump();
  CommandResult check = call("check_model");
  ASSERT_TRUE(check.has_value());
  EXPECT_NE((*check)["message"].get<std::string>().find("key refused"), std::string::npos) << check->dump();

  // Rotation: a new key, the container made again, the old key refused.
  CommandResult rotated = call("rotate_model_key", {{"model", model}});
  ASSERT_TRUE(rotated.has_value()) << rotated.error();
  const std::string fresh = keychain_key(model);
  EXPECT_NE(fresh, key);
  access = call("model_access", {{"model", model}});
  ASSERT_TRUE(access.has_value());
  const std::string endpoint = (*access)["endpoint"];
  const int new_port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  ASSERT_TRUE(wait_for_models(new_port, 30));
  EXPECT_EQ(http_get("127.0.0.1", new_port, "/v1/models", "Bearer " + key).status, 401);
  EXPECT_EQ(http_get("127.0.0.1", new_port, "/v1/models", "Bearer " + fresh).status, 200);
  status = call("model_status", {{"name", model}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["state"], "ready") << status->dump();
  const std::string seen_later = later.finish();
  EXPECT_NE(seen_later.find("docker"), std::string::npos) << "the watch saw the rotation";
  EXPECT_EQ(seen_later.find(key), std::string::npos) << "the old key was on a command line";
  EXPECT_EQ(seen_later.find(fresh), std::string::npos) << "the new key was on a command line";
  EXPECT_EQ(seen_later.find("wrong-key-0123456789"), std::string::npos) << "the probe's key was on a command line";
}

// Each access, reached from this computer's loopback address and from
// another of its addresses.
TEST_F(AccessDockerTest, EachAccessIsReachableOnlyAsItSays) {
  const std::string bridge = bridge_address();
  ASSERT_FALSE(bridge.empty());
  struct Case {
    std::string access;
    int loopback, other;  // status without a key; 0 when nothing answers
  };
  for (const Case& c : std::vector<Case>{{"local", 200, 0}, {"open", 200, 200}, {"key", 401, 401}}) {
    SCOPED_TRACE(c.access);
    const std::string model = folder(c.access + "-" + std::to_string(::getpid()));
    set_access(model, c.access);
    CommandResult plan = call("plan_model", {{"model", model}});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ((*plan)["access"], c.access);
    EXPECT_EQ(plan->dump().find("Open to the network") != std::string::npos, c.access == "open") << plan->dump();
    const int port = start(model);
    ASSERT_TRUE(wait_for_models(port, 30));
    EXPECT_EQ(http_get("127.0.0.1", port, "/v1/models").status, c.loopback);
    EXPECT_EQ(http_get(bridge, port, "/v1/models").status, c.other);
    CommandResult access = call("model_access", {{"model", model}});
    ASSERT_TRUE(access.has_value()) << access.error();
    EXPECT_EQ((*access)["access"], c.access);
  }
}

// "This computer only" on a remote server: the container listens on the
// server's loopback address, and Lumivex reaches it through a forward from
// this computer's 127.0.0.1 that every address it shows names; the forward
// outlives the shared SSH connections and ends with stop_all (the exit hook).
TEST_F(AccessDockerTest, ThisComputerOnlyOnARemoteServerIsReachedThroughAForward) {
  const std::string bridge = bridge_address();
  ASSERT_FALSE(bridge.empty());
  const std::string model = folder("fwd-" + std::to_string(::getpid()));
  set_access(model, "local");
  const std::string started = ok_text("start_model", {{"model", model}});
  remove_at_end(model);
  const size_t at = started.find(" on port ");
  ASSERT_NE(at, std::string::npos) << started;
  const int port = std::stoi(started.substr(at + 9));
  const size_t address_at = started.find("http://127.0.0.1:");
  ASSERT_NE(address_at, std::string::npos) << started;
  const std::string endpoint = started.substr(address_at);
  const int local = std::stoi(endpoint.substr(17));
  EXPECT_EQ(endpoint, "http://127.0.0.1:" + std::to_string(local) + "/v1");
  EXPECT_NE(local, port);
  ASSERT_TRUE(wait_for_models(port, 30));
  ASSERT_TRUE(wait_for_models(local, 30)) << state_->port_forwards.problem(server_, port);
  EXPECT_EQ(http_get("127.0.0.1", local, "/v1/models").status, 200);
  EXPECT_EQ(http_get(bridge, local, "/v1/models").status, 0) << "the forward listens on loopback only";
  EXPECT_EQ(http_get(bridge, port, "/v1/models").status, 0) << "the container listens on loopback only";

  // Every address Lumivex shows for it is the forward's.
  CommandResult access = call("model_access", {{"model", model}});
  ASSERT_TRUE(access.has_value()) << access.error();
  EXPECT_EQ((*access)["access"], "local");
  EXPECT_EQ((*access)["endpoint"], endpoint);
  CommandResult record = call("discover_models");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(folder_entry(*record, model)["endpoint"], endpoint) << record->dump();
  CommandResult status = call("model_status", {{"name", model}});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["state"], "ready") << status->dump();
  EXPECT_EQ((*status)["endpoint"], endpoint);
  CommandResult check = call("check_model");
  ASSERT_TRUE(check.has_value()) << check.error();
  EXPECT_EQ((*check)["ok"], true) << check->dump();
  // One forward for this model, on the port shown (other tests' containers
  // on the same engine may have forwards of their own in this state).
  EXPECT_EQ(state_->port_forwards.find(server_, static_cast<uint16_t>(port)), std::optional<uint16_t>(local));

  // The shared connections close (their idle time, a changed setting): the
  // forward has a connection of its own and keeps answering.
  state_->ssh_connections.close(server_);
  state_->ssh_connections.wait_for_closing();
  EXPECT_EQ(http_get("127.0.0.1", local, "/v1/models").status, 200);
  ASSERT_TRUE(call("model_access", {{"model", model}}).has_value());
  EXPECT_EQ(http_get("127.0.0.1", local, "/v1/models").status, 200);

  // A stopped container's forward closes at the next look at the models.
  ASSERT_TRUE(call("container_action", {{"name", model}, {"action", "stop"}}).has_value());
  ASSERT_TRUE(call("discover_models").has_value());
  EXPECT_FALSE(state_->port_forwards.find(server_, static_cast<uint16_t>(port)).has_value());

  // Started again, it is forwarded again; the exit hook ends the forward.
  const std::string again = ok_text("start_model", {{"model", model}});
  const size_t again_at = again.find("http://127.0.0.1:");
  ASSERT_NE(again_at, std::string::npos) << again;
  const int local_again = std::stoi(again.substr(again_at + 17));
  ASSERT_TRUE(wait_for_models(port, 30));
  ASSERT_TRUE(wait_for_models(local_again, 30));
  state_->port_forwards.stop_all();
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    closed = http_get("127.0.0.1", local_again, "/v1/models").status == 0;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed) << "the forward outlived the exit hook: " << local_again << " " << port;
}

// Without a Secret Service the key is made and used, kept for this session
// only, and the answer says it is not stored.
TEST_F(AccessDockerTest, WithoutAKeychainTheKeyIsKeptForTheSessionOnly) {
  use_session_bus("");
  const std::string model = folder("nokc-" + std::to_string(::getpid()));
  const int port = start(model);
  ASSERT_TRUE(wait_for_models(port, 30));
  std::optional<ModelKey> key = state_->model_keys.find(server_.id, model);
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->stored);
  EXPECT_EQ(http_get("127.0.0.1", port, "/v1/models", "Bearer " + key->key).status, 200);
  CommandResult access = call("model_access", {{"model", model}});
  ASSERT_TRUE(access.has_value()) << access.error();
  EXPECT_EQ((*access)["access"], "key");
  EXPECT_EQ((*access)["keyStored"], false);

  // After a restart nothing holds the key: the API asks for one Lumivex
  // does not have, which the status says rather than a refused key.
  state_->model_keys.use_store(system_keychain());
  CommandResult status = call("model_status", {{"name", model}});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["state"], "refused");
  EXPECT_NE((*status)["detail"].get<std::string>().find("Lumivex holds none"), std::string::npos) << status->dump();
}

}  // namespace
}  // namespace lumivex
