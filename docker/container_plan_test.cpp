#include "docker/container_plan.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

ContainerInfo container(std::string name, bool running = false, std::vector<uint16_t> ports = {}) {
  ContainerInfo info;
  info.name = std::move(name);
  info.running = running;
  info.hostPorts = std::move(ports);
  return info;
}

TEST(ContainerPlan, ValidContainerNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"vllm-qwen", true},     {"a.b_c-1", true},          {"Q", true},
      {std::string(128, 'a'), true},                       {std::string(129, 'a'), false},
      {"", false},             {"-x", false},              {"_x", false},
      {".x", false},           {"a b", false},             {"a/b", false},
      {"a;b", false},          {"a\nb", false},            {"x\n", false},
      {"qwen\xc3\xa9", false}, {"a'b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_container_name(c.name), c.valid) << c.name;
}

TEST(ContainerPlan, ContainerNameForFolder) {
  struct Case {
    std::string folder;
    std::vector<ContainerInfo> containers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Qwen2.5-7B-Instruct", {}, "qwen2-5-7b-instruct"},
      {"--My  Model--", {}, "my-model"},
      {"\xd0\x9c\xd0\xbe\xd0\xb4\xd0\xb5\xd0\xbb\xd1\x8c", {}, "model"},  // Cyrillic only
      {"", {}, "model"},
      {"Qwen", {container("qwen", true), container("qwen-2")}, "qwen-3"},
      {"qwen", {container("qwen", false)}, "qwen-2"},  // a stopped container counts
      {"qwen", {container("qwen-2"), container("qwen")}, "qwen-3"},  // every retry rescans
      {"qwen", {container("Qwen"), container("qwen-1")}, "qwen"},  // exact comparison
      {"Caf\xc3\x89 v2", {}, "caf-v2"},  // accented letter lower-cased, then replaced
      {"x\xe2\x80\x94y", {}, "x-y"},      // one run of non-ASCII bytes gives one dash
      {"!!!", {container("model")}, "model-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(container_name_for(c.folder, c.containers), c.expected) << c.folder;
}

TEST(ContainerPlan, LongFolderNamesGivePlannedNamesDockerAccepts) {
  const std::string long_slug(200, 'q');
  std::vector<ContainerInfo> taken;
  for (int n = 1; n <= 12; ++n) taken.push_back(container(container_name_for(long_slug, taken)));
  struct Case {
    std::string folder;
    std::vector<ContainerInfo> containers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(128, 'a'), {}, std::string(128, 'a')},
      {std::string(129, 'a'), {}, std::string(128, 'a')},
      {std::string(128, 'a'), {container(std::string(128, 'a'))}, std::string(126, 'a') + "-2"},
      {long_slug, {taken.begin(), taken.begin() + 9}, std::string(125, 'q') + "-10"},
      // A cut that ends in a dash drops it.
      {std::string(125, 'b') + "-cd", {container(std::string(125, 'b') + "-cd")}, std::string(125, 'b') + "-2"},
      {std::string(127, 'c') + " " + std::string(10, 'd'), {}, std::string(127, 'c')},
      {std::string(100, '!') + std::string(300, 'e'), {}, std::string(128, 'e')},
  };
  for (const Case& c : cases) {
    const std::string planned = container_name_for(c.folder, c.containers);
    EXPECT_EQ(planned, c.expected) << c.folder;
    EXPECT_TRUE(is_valid_container_name(planned)) << planned;
  }
  // Every name planned while earlier ones are taken is new and valid.
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_TRUE(is_valid_container_name(taken[i].name)) << taken[i].name;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(taken[i].name, taken[j].name);
  }
}

TEST(ContainerPlan, ParseListeningPorts) {
  struct Case {
    std::string output;
    std::set<uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {"State  Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
       "LISTEN 0      4096   0.0.0.0:8000       0.0.0.0:*\n",
       {8000}},
      {"Active Internet connections (including servers)\n"
       "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)\n"
       "tcp4       0      0  *.8080                 *.*                    LISTEN\n",
       {8080}},
      {"LISTEN 0 128 [::]:22 [::]:*\n", {22}},
      {"tcp6       0      0 :::8001                 :::*                    LISTEN\r\n", {8001}},
      {"LISTEN 0 128 0.0.0.0:7 0.0.0.0:*\n", {}},  // one digit never matches
      {"LISTEN 0 128 0.0.0.0:70000 0.0.0.0:*\n", {}},  // does not fit 16 bits
      {"ESTAB 0 0 10.0.0.1:9000 10.0.0.2:5555\n", {}},
      {"LISTEN 0 4096 127.0.0.1:631 0.0.0.0:*\nLISTEN 0 4096 127.0.0.1:631 0.0.0.0:*\nLISTEN 0 5 *:65535 *:*", {631, 65535}},
      {"", {}},
      {"sh: ss: not found\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_listening_ports(c.output), c.expected) << c.output;
}

TEST(ContainerPlan, ListeningPortsOfVeryLongLines) {
  // A server's output of any length is read in one pass; these lines once
  // overflowed the stack of a regular-expression search.
  const size_t n = 100000;
  struct Case {
    std::string what;
    std::string output;
    std::set<uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {"spaces", "LISTEN" + std::string(n, ' ') + ":8001" + std::string(n, ' ') + "x\n", {8001}},
      {"digits", "LISTEN :" + std::string(n, '7') + " x\n", {}},
      {"dots and digits", "LISTEN " + [&] {
         std::string text;
         while (text.size() < n) text += ".1";
         return text;
       }() + "\n", {}},
      {"colon digits spaces, nothing after", "LISTEN :80" + std::string(n, ' ') + "\n", {}},
      {"many candidates", [&] {
         std::string text = "LISTEN";
         while (text.size() < n) text += " :123456";
         return text + " :9000 *\n";
       }(), {9000}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_listening_ports(c.output), c.expected) << c.what;
}

TEST(ContainerPlan, PickHostPort) {
  struct Case {
    uint16_t start, end;
    std::set<uint16_t> listening;
    std::vector<ContainerInfo> containers;
    std::optional<uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {8000, 8002, {8000}, {container("old", false, {8001})}, 8002},
      {8000, 8002, {8000}, {container("a", true, {8001, 8002})}, std::nullopt},
      {8005, 8000, {}, {}, std::nullopt},
      {8000, 8000, {}, {}, 8000},
      {8000, 8000, {8000}, {}, std::nullopt},
      {65534, 65535, {65534}, {}, 65535},
      {65535, 65535, {65535}, {}, std::nullopt},  // no wrap-around past the top
      {0, 0, {}, {}, 0},
  };
  for (const Case& c : cases) {
    Result<uint16_t> port = pick_host_port(c.start, c.end, c.listening, c.containers);
    if (c.expected) {
      ASSERT_TRUE(port.has_value()) << c.start << "-" << c.end << ": " << port.error();
      EXPECT_EQ(*port, *c.expected);
    } else {
      ASSERT_FALSE(port.has_value()) << c.start << "-" << c.end;
      EXPECT_EQ(port.error(), "No available host port found.");
    }
  }
}

}  // namespace
}  // namespace lumivex
