// Times the bare cost of one shell run: start /bin/sh -c "printf CONNECTION_OK",
// read its output through a pipe and reap it. This is the floor under any
// command that runs a local script.
//
// Usage: lumivex_bench_spawn [RUNS]. Prints one JSON object:
// {"runs":N,"samples_us":[...]} with each run's wall time in microseconds.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// One run's wall time in microseconds, or -1 when the run went wrong.
long long time_one_run() {
  auto start = std::chrono::steady_clock::now();
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "printf CONNECTION_OK";
  char* argv[] = {sh, dash_c, script, nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string output;
  char buffer[256];
  ssize_t n = 0;
  while (spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
  close(fds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  if (output != "CONNECTION_OK" || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (runs < 1) runs = 1;
  std::vector<long long> samples;
  for (int i = 0; i < runs; ++i) {
    long long us = time_one_run();
    if (us < 0) {
      std::fprintf(stderr, "lumivex_bench_spawn: /bin/sh run failed\n");
      return 1;
    }
    samples.push_back(us);
  }
  std::printf("{\"runs\":%d,\"samples_us\":[", runs);
  for (size_t i = 0; i < samples.size(); ++i) std::printf(i ? ",%lld" : "%lld", samples[i]);
  std::printf("]}\n");
  return 0;
}
