// Figures for the shell runner: the time of one run, locally and through the
// SSH test host, and the wall time of many runs started at once. Prints
// figures only; nothing here passes or fails.
//
// Run after starting the test hosts:
//   tests/hosts/up.sh build/test-hosts && build/tests/runner_bench; tests/hosts/down.sh build/test-hosts
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "exec/runner.h"
#include "support/shell.h"
#include "support/ssh_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumivex::testing_support::run_script;
using lumivex::Server;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Median and 90th percentile of `count` runs of `script` one after another.
void one_at_a_time(const char* label, const Server& server, const std::string& script, int count) {
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (run_script(server, script, 30).code != 0) ++failed;
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("%-34s runs %4d  median %8.2f ms  p90 %8.2f ms  failed %d\n", label, count, times[times.size() / 2],
              times[times.size() * 9 / 10], failed);
}

// Wall time of `count` runs started at once from as many threads.
void all_at_once(const char* label, const Server& server, const std::string& script, int count) {
  std::vector<std::thread> threads;
  std::vector<int> codes(count, -2);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] { codes[i] = run_script(server, script, 60).code; });
  }
  for (auto& t : threads) t.join();
  const double wall = ms_since(start);
  const long failed = std::count_if(codes.begin(), codes.end(), [](int c) { return c != 0; });
  std::printf("%-34s runs %4d  wall   %8.2f ms  per run %6.2f ms  failed %ld\n", label, count, wall, wall / count,
              failed);
}

}  // namespace

int main() {
  Server local;
  local.kind = "local";
  one_at_a_time("local: true", local, "true", 200);
  one_at_a_time("local: 1 MB of output", local, "head -c 1000000 /dev/zero", 50);
  all_at_once("local: true, all at once", local, "true", 200);
  all_at_once("local: sleep 1, all at once", local, "sleep 1", 200);
  try {
    const Server remote = lumivex::testing_support::ssh_test_server();
    one_at_a_time("ssh: true", remote, "true", 30);
    all_at_once("ssh: true, all at once", remote, "true", 50);
  } catch (const std::exception& e) {
    std::printf("ssh figures skipped: %s\n", e.what());
  }
  return 0;
}
