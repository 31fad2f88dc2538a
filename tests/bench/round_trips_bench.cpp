// Figures for the joined scripts: opening the Models view (discover_models)
// and a start-stop-removal cycle through a relay that adds a delay each way in
// front of the SSH test host, beside the same scripts run one by one as
// separate runs (what the commands ran before they joined them). With and
// without connection reuse. Prints figures only; nothing passes or fails.
//
// Run after building and starting the test hosts:
//   tests/hosts/up.sh build/test-hosts && build/tests/round_trips_bench [DELAY_MS]; tests/hosts/down.sh build/test-hosts
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "commands/discovery.h"
#include "commands/start_model.h"
#include "docker/container_plan.h"
#include "docker/inventory_script.h"
#include "docker/launch_plan.h"
#include "settings/settings_json.h"
#include "support/ssh_host.h"
#include "support/test_paths.h"

namespace {

using namespace lumivex;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 25;
  const std::string state_dir = lumivex::testing_support::test_state_dir();
  const std::string image = first_line(state_dir + "/docker_image");
  check(!image.empty(), "the Docker test host runs");
  Server server = lumivex::testing_support::ssh_test_server();

  // The relay in front of the SSH host.
  const std::string relay_cmd = std::string(LUMIVEX_SOURCE_DIR) + "/build/bench/lumivex_bench_relay";
  const std::string relay_path = fs::exists(relay_cmd) ? relay_cmd : "lumivex_bench_relay";
  FILE* relay = ::popen((relay_path + " " + std::to_string(server.port) + " " + std::to_string(delay_ms) +
                         " & echo \"pid $!\"; wait").c_str(), "r");
  check(relay != nullptr, "the relay starts");
  std::string relay_pid;
  for (int i = 0; i < 2; ++i) {
    char line[64] = {};
    check(std::fgets(line, sizeof line, relay) != nullptr, "the relay's pid and port");
    const std::string text = line;
    if (text.rfind("pid ", 0) == 0) {
      relay_pid = text.substr(4);
    } else {
      server.port = static_cast<uint16_t>(std::atoi(line));
    }
  }

  char pattern[] = "/tmp/lvx-trips-bench-XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "a temporary folder");
  const std::string root = pattern;
  const std::string models = root + "/models";
  const std::string model = "bench-" + std::to_string(::getpid());
  fs::create_directories(models + "/" + model);
  for (int i = 0; i < 5; ++i) fs::create_directories(models + "/other-" + std::to_string(i));
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  server.modelsDirectory = models;

  Settings settings;
  settings.servers = {server};
  settings.vllm = default_vllm_settings();
  settings.vllm.image = image;
  settings.vllm.gpus = "";
  settings.vllm.portRangeStart = 18600;
  settings.vllm.portRangeEnd = 18699;
  settings.mlx = default_mlx_settings();
  AppState state(root, PlatformInfo{"linux", "", false, false}, settings);
  CommandTable table(state);
  register_all_commands(table);
  auto call = [&](const std::string& command, Json args) {
    args["serverId"] = server.id;
    CommandResult result = table.call(command, args);
    check(result.has_value(), command + ": " + (result ? "" : result.error()));
    return *result;
  };

  // The scripts the commands ran one by one before they joined them.
  const std::string dir_word = *shell_dir(models);
  auto discovery_one_by_one = [&] {
    state.runner().run(server, folder_list_script(dir_word), 30);
    state.runner().run(server, INVENTORY_SCRIPT, 30);
    state.runner().run(server, "docker images --format '{{.Repository}}:{{.Tag}}'", 30);
  };
  const std::string create = call("plan_model", {{"model", model}})["command"].get<std::string>();
  const std::string container = call("plan_model", {{"model", model}})["container"].get<std::string>();
  auto stop_and_remove = [&] {
    call("container_action", {{"name", container}, {"action", "stop"}});
    call("container_action", {{"name", container}, {"action", "remove"}});
  };
  // The start's own part of each cycle, measured apart from the stop and
  // removal, which are the same either way.
  std::vector<double> start_times;
  auto cycle_one_by_one = [&] {
    const auto began = Clock::now();
    state.runner().run(server, INVENTORY_SCRIPT, 30);
    state.runner().run(server, LISTENING_PORTS_SCRIPT, 15);
    state.runner().run(server, launch_check_script(dir_word, model, image), 30);
    check(state.runner().run(server, create, 300).code == 0, "create");
    check(state.runner().run(server, docker_start_script(container), 60).code == 0, "start");
    start_times.push_back(ms_since(began));
    stop_and_remove();
  };
  auto cycle_joined = [&] {
    const auto began = Clock::now();
    call("start_model", {{"model", model}});
    start_times.push_back(ms_since(began));
    stop_and_remove();
  };

  constexpr int kRounds = 5;
  auto measure = [&](const char* label, const std::function<void()>& work) {
    work();  // a warm-up round (opens the master when reuse is on)
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      work();
      times.push_back(ms_since(start));
    }
    std::printf("%-52s median %8.1f ms  (%d rounds)\n", label, median(times), kRounds);
    return median(times);
  };

  std::printf("round trip %d ms (relay %d ms each way)\n", 2 * delay_ms, delay_ms);
  for (bool reuse : {true, false}) {
    state.ssh_connections.set_reuse(reuse);
    const std::string tag = reuse ? " [reuse on]" : " [reuse off]";
    const double d1 = measure(("Models view, scripts one by one (3 runs)" + tag).c_str(), discovery_one_by_one);
    const double d2 = measure(("Models view, discover_models (1 run)" + tag).c_str(), [&] { call("discover_models", Json::object()); });
    start_times.clear();
    const double c1 = measure(("start-stop-removal, one by one (5+2 runs)" + tag).c_str(), cycle_one_by_one);
    const double s1 = median(std::vector<double>(start_times.begin() + 1, start_times.end()));
    start_times.clear();
    const double c2 = measure(("start-stop-removal, start_model (2+2 runs)" + tag).c_str(), cycle_joined);
    const double s2 = median(std::vector<double>(start_times.begin() + 1, start_times.end()));
    std::printf("%-52s median %8.1f ms\n", ("  of which the start, one by one (5 runs)" + tag).c_str(), s1);
    std::printf("%-52s median %8.1f ms\n", ("  of which the start, start_model (2 runs)" + tag).c_str(), s2);
    std::printf("  ratios%s: Models view %.2f x, start %.2f x, cycle %.2f x\n", tag.c_str(), d2 / d1, s2 / s1,
                c2 / c1);
  }

  state.ssh_connections.close_all();
  ::system(("kill " + relay_pid).c_str());
  ::pclose(relay);
  fs::remove_all(root);
  ::system(("ssh-keygen -q -R '[127.0.0.1]:" + std::to_string(server.port) + "' >/dev/null 2>&1").c_str());
  return 0;
}
