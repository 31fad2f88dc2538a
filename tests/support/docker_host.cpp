#include "support/docker_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "support/test_paths.h"

namespace lumivex::testing_support {
namespace {

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

DockerRun run(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
  QProcess process;
  QStringList list;
  for (const std::string& a : args) list << QString::fromStdString(a);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QString::fromStdString(program), list);
  if (!process.waitForStarted(10000)) return {"cannot start " + program, -1};
  if (!process.waitForFinished(timeout_ms)) {
    process.kill();
    process.waitForFinished();
    return {program + " timed out", -1};
  }
  DockerRun result;
  result.output = process.readAll().toStdString();
  result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  return result;
}

}  // namespace

std::optional<DockerHost> DockerHost::from_state() {
  const std::string dir = test_state_dir();
  std::optional<std::string> url = read_first_line(dir + "/docker_host");
  std::optional<std::string> image = read_first_line(dir + "/docker_image");
  if (!url || !image) return std::nullopt;
  setenv("DOCKER_HOST", url->c_str(), 1);
  return DockerHost{*url, *image};
}

DockerRun docker(const DockerHost& host, const std::vector<std::string>& args) {
  setenv("DOCKER_HOST", host.docker_host.c_str(), 1);
  return run("docker", args, 120000);
}

std::string unique_container_name(const std::string& suffix) {
  return "lvxt-" + std::to_string(getpid()) + "-" + suffix;
}

TestContainer::TestContainer(const DockerHost& host, const ContainerSpec& spec)
    : host_(host), name_(unique_container_name(spec.suffix)) {
  std::vector<std::string> args = {"create", "--name", name_};
  for (int port : spec.host_ports) {
    args.push_back("-p");
    args.push_back(std::to_string(port) + ":8000");
  }
  for (const auto& [source, target] : spec.mounts) {
    args.push_back("-v");
    args.push_back(source + ":" + target);
  }
  if (!spec.env_file.empty()) args.insert(args.end(), {"--env-file", spec.env_file});
  args.push_back(host.image);
  args.insert(args.end(), spec.command.begin(), spec.command.end());
  DockerRun created = docker(host_, args);
  if (created.code != 0) {
    error_ = created.output;
    return;
  }
  if (spec.running) {
    DockerRun started = docker(host_, {"start", name_});
    if (started.code != 0) error_ = started.output;
  }
}

TestContainer::~TestContainer() { docker(host_, {"rm", "-f", name_}); }

int free_local_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

namespace {

// Whether nothing holds `port` on any address at the moment.
bool port_is_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

}  // namespace

int free_port_range(int width) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = std::max(10000, low - 12000);
  if (low - width - 1 > first) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> starts(first, low - width - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int start = starts(pick);
      bool free = true;
      for (int port = start; free && port <= start + width; ++port) free = port_is_free(port);
      if (free) return start;
    }
  }
  return free_local_port();
}

bool wait_for_models(int port, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  while (std::chrono::steady_clock::now() < deadline) {
    if (run("curl", {"-sf", "--max-time", "2", url}, 5000).code == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace lumivex::testing_support
