#include "docker/inventory.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

using Mounts = std::vector<std::pair<std::string, std::string>>;

// One inspect line in the grammar the script prints.
std::string line(const std::string& name, const std::string& running, const std::string& image,
                 const std::string& ports, const std::string& mounts, const std::string& cmd) {
  return name + "|" + running + "|" + image + "|" + ports + "|" + mounts + "|" + cmd + "\n";
}

TEST(Inventory, ScriptIsTheFixedText) {
  const std::string script = INVENTORY_SCRIPT;
  EXPECT_EQ(script.substr(0, script.find('\n')),
            "command -v docker >/dev/null 2>&1 || { echo \"__NO_DOCKER__\"; exit 3; }");
  EXPECT_NE(script.find(
                "\nif [ -n \"$ids\" ]; then docker inspect --format '{{.Name}}|{{.State.Running}}|{{.Config.Image}}|"
                "{{range $p, $c := .HostConfig.PortBindings}}{{range $c}}{{.HostPort}},{{end}}{{end}}|"
                "{{range .Mounts}}{{.Source}}>{{.Destination}};{{end}}|{{json .Config.Cmd}}' $ids; fi\n"),
            std::string::npos);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 4);
  EXPECT_TRUE(script.ends_with("\necho \"__STATUS__\"\ndocker ps -a --format '{{.Names}}|{{.Status}}'"));
}

TEST(Inventory, ReadsEachFieldOfAnInspectLine) {
  struct Case {
    std::string what;
    std::string line;
    std::string name;
    bool running;
    std::string image;
    std::vector<uint16_t> ports;
    Mounts mounts;
    std::optional<std::string> served;
  };
  const std::string cmd = R"(["--model","/model","--served-model-name","qwen"])";
  const std::vector<Case> cases = {
      {"plain", line("/vllm-qwen", "true", "vllm/vllm-openai:latest", "8001,", "/data/models/qwen>/model;", cmd),
       "vllm-qwen", true, "vllm/vllm-openai:latest", {8001}, {{"/data/models/qwen", "/model"}}, "qwen"},
      {"several slashes", line("//x", "false", "img", "", "", "null"), "x", false, "img", {}, {}, std::nullopt},
      {"duplicate ports kept", line("/a", " true ", "img", "8001,8001,", "", "null"), "a", true, "img",
       {8001, 8001}, {}, std::nullopt},
      {"bad ports skipped", line("/a", "true", "img", ",abc,70000,", "", "null"), "a", true, "img", {}, {},
       std::nullopt},
      {"port forms", line("/a", "true", "img", " 80 ,+443,-1,65535,65536,", "", "null"), "a", true, "img",
       {80, 443, 65535}, {}, std::nullopt},
      {"capitalised flag is false", line("/a", "True", " img ", "", "", "null"), "a", false, " img ", {}, {},
       std::nullopt},
      {"mount without arrow skipped, rest untrimmed", line("/a", "true", "i", "", "junk; /s > /d ;x>y>z;", "null"),
       "a", true, "i", {}, {{" /s ", " /d "}, {"x", "y>z"}}, std::nullopt},
      {"bar inside a command cuts the JSON",
       line("/a", "true", "i", "", "", R"(["sh","-c","a|b","--served-model-name","m"])"), "a", true, "i", {}, {},
       std::nullopt},
      {"non-text element drops all arguments", line("/a", "true", "i", "", "", R"(["--served-model-name","m",1])"),
       "a", true, "i", {}, {}, std::nullopt},
      {"trailing text after the array", line("/a", "true", "i", "", "", R"(["--served-model-name","m"] x)"), "a",
       true, "i", {}, {}, std::nullopt},
      {"extra fields ignored", "/a|true|i|||[\"--served-model-name=m\"]|more|fields\n", "a", true, "i", {}, {}, "m"},
  };
  for (const Case& c : cases) {
    Result<std::vector<ContainerInfo>> parsed = parse_inventory(c.line + "__STATUS__\n");
    ASSERT_TRUE(parsed.has_value()) << c.what;
    ASSERT_EQ(parsed->size(), 1u) << c.what;
    const ContainerInfo& info = parsed->front();
    EXPECT_EQ(info.name, c.name) << c.what;
    EXPECT_EQ(info.running, c.running) << c.what;
    EXPECT_EQ(info.image, c.image) << c.what;
    EXPECT_EQ(info.hostPorts, c.ports) << c.what;
    EXPECT_EQ(info.mounts, c.mounts) << c.what;
    EXPECT_EQ(info.servedModelName, c.served) << c.what;
    EXPECT_EQ(info.status, "") << c.what;
  }
}

TEST(Inventory, SkipsMalformedLinesAndKeepsTheOthers) {
  const std::string output = "Cannot connect to the Docker daemon\n" + line("", "true", "i", "", "", "null") +
                             "x|true|i|||null\n" + "/short|true|i|\n" + line("/good", "false", "i", "", "", "null") +
                             "\r\n";
  Result<std::vector<ContainerInfo>> parsed = parse_inventory(output);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front().name, "good");
}

TEST(Inventory, MatchesStatusLinesAndOrdersTheList) {
  const std::string output = line("/b", "true", "i", "", "", "null") + line("/0", "false", "i", "", "", "null") +
                             line("/a", "true", "i", "", "", "null") + line("/a", "false", "dup", "", "", "null") +
                             line("/ab", "true", "i", "", "", "null") +
                             "__STATUS__\n"
                             "b|Up 2 hours\n"
                             " a | Up 5 minutes \n"
                             "0|Exited (0) 3 days ago\n"
                             "ghost|Up 1 second\n"
                             "no bar here\n";
  Result<std::vector<ContainerInfo>> parsed = parse_inventory(output);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> order;
  for (const ContainerInfo& c : *parsed) order.push_back(c.name + "=" + c.status);
  EXPECT_EQ(order, (std::vector<std::string>{"a=Up 5 minutes", "ab=", "b=Up 2 hours", "0=Exited (0) 3 days ago",
                                             "a="}));
  EXPECT_EQ((*parsed)[4].image, "dup");
}

TEST(Inventory, MarkersAndFailedRuns) {
  struct Case {
    std::string output;
    bool ok;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"__STATUS__\n", true, 0},
      {"", true, 0},
      {"__NO_DOCKER__\n", false, 0},
      {line("/a", "true", "i", "", "", "null") + "__STATUS__\n__NO_DOCKER__\n", false, 0},
      {"ssh: connect to host 10.0.0.1 port 22: Connection refused", true, 0},
      {"SSH command timed out", true, 0},
      {"__STATUS__\nCannot connect to the Docker daemon at unix:///var/run/docker.sock.", true, 0},
      // Without the marker the whole output is the inspect section.
      {line("/a", "true", "i", "", "", "null"), true, 1},
  };
  for (const Case& c : cases) {
    Result<std::vector<ContainerInfo>> parsed = parse_inventory(c.output);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.output;
    if (c.ok) {
      EXPECT_EQ(parsed->size(), c.count) << c.output;
    } else {
      EXPECT_EQ(parsed.error(), "Docker is not available on this machine.");
    }
  }
}

TEST(Inventory, ServedModelName) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {{"--model", "/model", "--served-model-name", "qwen"}, "qwen"},
      {{"--served-model-name=qwen"}, "qwen"},
      {{"--served-model-name qwen"}, "qwen"},
      {{"--model /model\t--served-model-name\u3000qwen"}, "qwen"},
      {{"--served-model-name"}, std::nullopt},
      {{}, std::nullopt},
      {{"--served-model-name", "\"qwen\"]"}, "qwen"},
      {{"--served-model-name", "]\"\"]"}, ""},
      {{"--served-model-name=\"qwen\"]"}, "\"qwen\"]"},
      {{"--served-model-name="}, ""},
      {{"--served-model-name", "first", "--served-model-name", "second"}, "first"},
      {{"--served-model-name=first", "--served-model-name", "second"}, "first"},
      {{"--served-model-names", "x"}, std::nullopt},
      {{"x--served-model-name=y"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(served_model_name(c.args), c.name) << shown;
  }
}

TEST(Inventory, JsonKeepsKeyOrder) {
  ContainerInfo info{"vllm-qwen", true, "Up 2 hours", "img", {8001, 8001}, {{"/m/q", "/model"}}, "qwen"};
  EXPECT_EQ(to_json(info).dump(),
            R"({"name":"vllm-qwen","running":true,"status":"Up 2 hours","image":"img","hostPorts":[8001,8001],)"
            R"("mounts":[["/m/q","/model"]],"servedModelName":"qwen"})");
  info.servedModelName.reset();
  info.hostPorts.clear();
  info.mounts.clear();
  EXPECT_EQ(to_json(info).dump(),
            R"({"name":"vllm-qwen","running":true,"status":"Up 2 hours","image":"img","hostPorts":[],)"
            R"("mounts":[],"servedModelName":null})");
}

}  // namespace
}  // namespace lumivex
