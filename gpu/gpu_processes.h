// Which Docker container a GPU process runs in, read from the sections of
// the live-metrics script (gpu/gpu_metrics.h) that list the running
// containers ("MAINPID ID /NAME") and each GPU process's ancestors ("PID
// PARENT GRANDPARENT …") and cgroup lines ("cgroup PID LINE"). The driver
// reports host process ids, so the mapping happens on the host.
//
// Immutable once built; safe to read from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivex {

class ProcessContainers {
 public:
  // From the lines of the CONTAINERS and PIDS sections; lines of another
  // shape are passed over.
  ProcessContainers(const std::vector<std::string_view>& container_lines,
                    const std::vector<std::string_view>& pid_lines);

  // The name of the container process `pid` runs in: the nearest ancestor
  // (or itself) that is a container's main process; failing that (a process
  // started with `docker exec` descends from the runtime, not from the main
  // process), a container whose full id names the process's cgroup.
  std::optional<std::string> of(long long pid) const;

 private:
  // A running container: its main process, its full id and its name.
  struct Container {
    long long main_pid = 0;
    std::string id;
    std::string name;
  };
  // A GPU process's ancestor chain (itself first) and its cgroup lines.
  struct Trail {
    std::vector<long long> chain;
    std::vector<std::string> cgroups;
  };

  std::vector<Container> containers_;
  std::map<long long, Trail> trails_;
};

}  // namespace lumivex
