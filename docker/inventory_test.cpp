#include "docker/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace lumivex {
namespace {

using Mounts = std::vector<std::pair<std::string, std::string>>;

// One inspect line as the script prints it; each argument is already JSON.
std::string line(const std::string& name, const std::string& running, const std::string& image,
                 const std::string& ports, const std::string& mounts, const std::string& cmd) {
  return "[" + name + "," + running + "," + image + "," + ports + "," + mounts + "," + cmd + "]\n";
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
  const std::string ports = R"({"8000/tcp":[{"HostIp":"","HostPort":"8001"}]})";
  const std::vector<Case> cases = {
      {"plain", line(R"("/vllm-qwen")", "true", R"("vllm/vllm-openai:latest")", ports,
                     R"([["/data/models/qwen","/model"]])", cmd),
       "vllm-qwen", true, "vllm/vllm-openai:latest", {8001}, {{"/data/models/qwen", "/model"}}, "qwen"},
      {"several slashes, nothing bound", line(R"("//x")", "false", R"("img")", "null", "[]", "null"), "x", false,
       "img", {}, {}, std::nullopt},
      // Docker writes <, > and & as \u escapes; the separators of the old
      // grammar are ordinary bytes now.
      {"path bytes that once were separators",
       line(R"("/c")", "true", R"("i")", "{}",
            R"([["/m/\u003cb\u003ehtml\u003c","/model"],["/m/pipe|model; x","/d>e"]])",
            R"(["sh","-c","a|b","--served-model-name","m|n"])"),
       "c", true, "i", {}, {{"/m/<b>html<", "/model"}, {"/m/pipe|model; x", "/d>e"}}, "m|n"},
      {"escapes and non-ASCII text",
       line(R"("/c")", "true", R"("r\u00e9g/\"i\"\\x")", "{}",
            R"([["/m/caf\u00e9 \ud83d\ude00 'q' \"dq\"","/model"],["/m/日本\t","/x"]])", "null"),
       "c", true, "r\xc3\xa9g/\"i\"\\x", {}, {{"/m/caf\xc3\xa9 \xf0\x9f\x98\x80 'q' \"dq\"", "/model"},
                                               {"/m/\xe6\x97\xa5\xe6\x9c\xac\t", "/x"}},
       std::nullopt},
      {"ports in key order, duplicates kept, bad ones skipped",
       line(R"("/a")", "true", R"("i")",
            R"({"8000/tcp":[{"HostIp":"0.0.0.0","HostPort":"8001"},{"HostIp":"::","HostPort":"8001"}],)"
            R"("9000/tcp":[{"HostPort":" 80 "},{"HostPort":"+443"},{"HostPort":"-1"},{"HostPort":"65536"},)"
            R"({"HostPort":""},{"HostIp":"x"}],"9001/udp":null,"9002/tcp":[]})",
            "[]", "null"),
       "a", true, "i", {8001, 8001, 80, 443}, {}, std::nullopt},
      {"white space between tokens", " [ \"/a\" , true , \"i\" , { } , [ [ \"/s\" , \"/d\" ] ] , [ ] ] \r\n", "a",
       true, "i", {}, {{"/s", "/d"}}, std::nullopt},
      // Shapes the scanner leaves to the general parser.
      {"running that is not a boolean", line(R"("/a")", R"("true")", "7", "{}", "[]", "null"), "a", false, "", {},
       {}, std::nullopt},
      {"a port that is a number", line(R"("/a")", "true", R"("i")", R"({"8000/tcp":[{"HostPort":8001}]})", "[]",
                                       "null"),
       "a", true, "i", {}, {}, std::nullopt},
      {"a repeated key: the last one counts",
       line(R"("/a")", "true", R"("i")", R"({"8000/tcp":[{"HostPort":"1","HostPort":"2"}]})", "[]", "null"), "a",
       true, "i", {2}, {}, std::nullopt},
      {"odd mounts passed over", line(R"("/a")", "true", R"("i")", "{}", R"([["/s"],"x",["/a","/b","/c"],[1,"/d"]])",
                                      "null"),
       "a", true, "i", {}, {{"/a", "/b"}}, std::nullopt},
      {"non-text element drops all arguments",
       line(R"("/a")", "true", R"("i")", "{}", "[]", R"(["--served-model-name","m",1])"), "a", true, "i", {}, {},
       std::nullopt},
      {"extra elements ignored", R"(["/a",true,"i",{},[],["--served-model-name=m"],"more",{}])" "\n", "a", true, "i", {},
       {}, "m"},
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

TEST(Inventory, SkipsLinesThatAreNotAContainer) {
  const std::string good = line(R"("/good")", "false", R"("i")", "null", "[]", "null");
  const std::vector<std::string> bad = {
      "Cannot connect to the Docker daemon\n",
      "Error: No such object: 4f2a\n",
      line(R"("")", "true", R"("i")", "{}", "[]", "null"),
      line(R"("x")", "true", R"("i")", "{}", "[]", "null"),
      line("7", "true", R"("i")", "{}", "[]", "null"),
      R"(["/short",true,"i",{},[]])" "\n",
      R"(["/trailing",true,"i",{},[],null] x)" "\n",
      R"(["/cut",true,"i",{},[["/s","/d)" "\n",
      "[\"/control\x01\",true,\"i\",{},[],null]\n",
      "[\"/bad-utf8\xff\",true,\"i\",{},[],null]\n",
      R"(["/lone-surrogate\ud800",true,"i",{},[],null])" "\n",
      R"({"name":"/object"})" "\n",
      "\n",
  };
  std::string output;
  for (const std::string& b : bad) output += b;
  output += good + "__STATUS__\n";
  Result<std::vector<ContainerInfo>> parsed = parse_inventory(output);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front().name, "good");
}

TEST(Inventory, MatchesStatusLinesAndOrdersTheList) {
  auto bare = [](const std::string& name, bool running, const std::string& image = "i") {
    return line("\"/" + name + "\"", running ? "true" : "false", "\"" + image + "\"", "{}", "[]", "null");
  };
  const std::string output = bare("b", true) + bare("0", false) + bare("a", true) + bare("a", false, "dup") +
                             bare("ab", true) +
                             "__STATUS__\n"
                             "b|Up 2 hours\n"
                             " a | Up 5 minutes \n"
                             "0|Exited (0) 3 days ago\xe3\x80\x80\n"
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

TEST(Inventory, MarkersCountOnlyAsLinesOfTheirOwn) {
  // A folder or container may be named after a marker; only the script's own
  // marker lines count.
  const std::string named = line(R"("/x__STATUS__y")", "true", R"("i")", "{}",
                                 R"([["/m/__NO_DOCKER__","/model"],["/m/__STATUS__","/x"]])", "null");
  struct Case {
    std::string output;
    bool ok;
    size_t count;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"__STATUS__\n", true, 0, ""},
      {"", true, 0, ""},
      {"__NO_DOCKER__\n", false, 0, ""},
      {"__NO_DOCKER__\r\n", false, 0, ""},
      {line(R"("/a")", "true", R"("i")", "{}", "[]", "null") + "__STATUS__\n__NO_DOCKER__\n", false, 0, ""},
      {named + "__STATUS__\nx__STATUS__y|Up 1 second\n", true, 1, "Up 1 second"},
      {named + "__STATUS__\r\nx__STATUS__y|Up 1 second\r\n", true, 1, "Up 1 second"},
      {"echo __NO_DOCKER__ \n" + named + "__STATUS__\n", true, 1, ""},
  };
  for (const Case& c : cases) {
    Result<std::vector<ContainerInfo>> parsed = parse_inventory(c.output);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.output;
    if (!c.ok) {
      EXPECT_EQ(parsed.error(), "Docker is not available on this machine.");
      continue;
    }
    ASSERT_EQ(parsed->size(), c.count) << c.output;
    if (c.count) {
      EXPECT_EQ(parsed->front().name, "x__STATUS__y");
      EXPECT_EQ(parsed->front().mounts.size(), 2u);
      EXPECT_EQ(parsed->front().status, c.status);
    }
  }
}

TEST(Inventory, ARunListsContainersOnlyWhenDockerAnswered) {
  const std::string one = line(R"("/a")", "true", R"("i")", "{}", "[]", "null");
  struct Case {
    ScriptOutput run;
    std::string error;  // "": a list of `count`
    size_t count = 0;
    bool no_docker = false;
  };
  const std::string refused =
      "permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock: "
      "Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.47/containers/json\": dial unix /var/run/docker.sock: connect: "
      "permission denied";
  const std::vector<Case> cases = {
      {{"__STATUS__\n", 0}, "", 0},
      {{one + "__STATUS__\na|Up\n", 0}, "", 1},
      {{"__NO_DOCKER__\n", 3}, "Docker is not available on this machine.", 0, true},
      // Docker refusing at the first call, and at the last one.
      {{refused + "\n", 4}, "Failed to discover containers: " + refused},
      {{one + "__STATUS__\n" + refused + "\n", 1}, "Failed to discover containers: " + refused},
      {{"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n", 4},
       "Failed to discover containers: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
       "docker daemon running?"},
      {{"  SSH command timed out\n", -1, RunEnd::TimedOut}, "Failed to discover containers: SSH command timed out"},
      {{one + "__STATUS__\n", -1, RunEnd::Signalled}, "Failed to discover containers: " + one + "__STATUS__"},
      {{"ssh: connect to host h port 22: Connection refused\r\n", 255},
       "Failed to discover containers: ssh: connect to host h port 22: Connection refused"},
      {{"", 255}, "Failed to discover containers: the inventory script ended with exit status 255"},
      {{"", -1, RunEnd::TimedOut}, "Failed to discover containers: the inventory script timed out"},
      {{"", -1, RunEnd::Signalled}, "Failed to discover containers: the inventory script was killed"},
      // A shell that printed something else and no marker did not list.
      {{"Welcome!\n", 0}, "Failed to discover containers: Welcome!"},
  };
  for (const Case& c : cases) {
    Inventory inventory = inventory_from_run(c.run);
    if (c.error.empty()) {
      ASSERT_TRUE(inventory) << c.run.output << inventory.failure->message();
      EXPECT_EQ(inventory.containers.size(), c.count) << c.run.output;
    } else {
      ASSERT_FALSE(inventory) << c.run.output;
      EXPECT_TRUE(inventory.containers.empty());
      EXPECT_EQ(inventory.failure->message(), c.error);
      EXPECT_EQ(inventory.failure->no_docker, c.no_docker);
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
      {{"--served-model-name", "caf\xc3\xa9\xc2\xa0x"}, "caf\xc3\xa9"},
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

// The straightforward reading of the same output, written independently of
// the scanner: split into lines, parse each whole with the general JSON
// parser, read the fields by their documented rules, attach statuses by a
// search, and sort copies.
std::vector<ContainerInfo> reference_parse(const std::string& output) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string piece = output.substr(start, end - start);
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    lines.push_back(piece);
    start = end + 1;
  }
  std::vector<ContainerInfo> containers;
  size_t i = 0;
  for (; i < lines.size() && lines[i] != "__STATUS__"; ++i) {
    Json v = Json::parse(lines[i], nullptr, false);
    if (v.is_discarded() || !v.is_array() || v.size() < 6 || !v[0].is_string()) continue;
    std::string name = v[0].get<std::string>();
    if (name.empty() || name[0] != '/') continue;
    ContainerInfo info;
    info.name = name.substr(std::min(name.find_first_not_of('/'), name.size()));
    info.running = v[1] == Json(true);
    info.image = v[2].is_string() ? v[2].get<std::string>() : "";
    if (v[3].is_object()) {
      for (const auto& [key, bindings] : v[3].items()) {
        if (!bindings.is_array()) continue;
        for (const Json& b : bindings) {
          if (!b.is_object() || !b.contains("HostPort") || !b["HostPort"].is_string()) continue;
          std::string text = b["HostPort"].get<std::string>();
          text.erase(0, text.find_first_not_of(' '));
          text.erase(text.find_last_not_of(' ') + 1);
          if (!text.empty() && text[0] == '+') text.erase(0, 1);
          if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) continue;
          if (std::stoul(text) <= 65535) info.hostPorts.push_back(uint16_t(std::stoul(text)));
        }
      }
    }
    if (v[4].is_array()) {
      for (const Json& m : v[4]) {
        if (m.is_array() && m.size() >= 2 && m[0].is_string() && m[1].is_string()) {
          info.mounts.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
        }
      }
    }
    std::vector<std::string> args;
    if (v[5].is_array()) {
      for (const Json& a : v[5]) {
        if (!a.is_string()) {
          args.clear();
          break;
        }
        args.push_back(a.get<std::string>());
      }
    }
    info.servedModelName = served_model_name(args);
    containers.push_back(info);
  }
  for (++i; i < lines.size(); ++i) {
    size_t bar = lines[i].find('|');
    if (bar == std::string::npos) continue;
    std::string key = lines[i].substr(0, bar);
    for (ContainerInfo& c : containers) {
      if (c.name == key) {
        c.status = lines[i].substr(bar + 1);
        break;
      }
    }
  }
  std::stable_sort(containers.begin(), containers.end(), [](const ContainerInfo& a, const ContainerInfo& b) {
    return a.running != b.running ? a.running : a.name < b.name;
  });
  return containers;
}

// Random inventories in the script's grammar: texts drawn from the bytes
// paths can hold, written raw or escaped as Docker and other encoders do,
// with some lines bent into shapes only the general parser accepts.
class InventoryGenerator {
 public:
  explicit InventoryGenerator(uint32_t seed) : rng_(seed) {}

  std::string output(int containers) {
    std::string out;
    std::vector<std::string> names;
    for (int i = 0; i < containers; ++i) {
      std::string name = pick({"vllm-", "m", "a.b_c-", "Q"}) + std::to_string(below(containers / 2 + 1));
      names.push_back(name);
      out += container_line(name);
      if (below(10) == 0) out += pick({"Error: No such object: 4f2a\n", "WARNING: x\n", "\n", "[1,2]\n"});
    }
    out += below(8) == 0 ? "__STATUS__\r\n" : "__STATUS__\n";
    for (const std::string& name : names) {
      if (below(4) == 0) continue;
      out += name + "|" + pick({"Up 2 hours", "Exited (0) 3 days ago", "Created", ""}) + "\n";
    }
    if (below(3) == 0) out += "ghost|Up 1 second\n";
    return out;
  }

 private:
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + below(uint32_t(options.size())));
  }

  std::string raw_text() {
    static const std::vector<std::string> pieces = {
        "a",  "Z", "9", "-", ".", "/", " ", "|", ">", "<", ";", "'", "\"", "\\", "&", "{", "}", "[", "]", ",", ":",
        "\t", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xe3\x80\x80", "--served-model-name", "=",
        "__STATUS__", "\x7f"};
    std::string text;
    for (uint32_t n = below(12); n > 0; --n) text += pieces[below(uint32_t(pieces.size()))];
    return text;
  }

  // `text` as a JSON string, in one of three spellings.
  std::string quote(const std::string& text) {
    switch (below(3)) {
      case 0:
        return Json(text).dump();  // raw UTF-8, minimal escapes
      case 1:
        return Json(text).dump(-1, ' ', /*ensure_ascii=*/true);  // \u escapes, surrogate pairs
      default: {
        // Go's encoder: <, > and & escaped besides the minimal set.
        std::string quoted = Json(text).dump();
        std::string out;
        for (char c : quoted) {
          if (c == '<') {
            out += "\\u003c";
          } else if (c == '>') {
            out += "\\u003e";
          } else if (c == '&') {
            out += "\\u0026";
          } else {
            out += c;
          }
        }
        return out;
      }
    }
  }

  std::string ports() {
    if (below(4) == 0) return pick({"null", "{}"});
    std::string out = "{";
    for (uint32_t k = below(3) + 1, first = 1; k > 0; --k, first = 0) {
      out += std::string(first ? "" : ",") + "\"" + std::to_string(8000 + below(3)) + "/tcp\":";
      if (below(6) == 0) {
        out += "null";
        continue;
      }
      out += "[";
      for (uint32_t b = below(3), bf = 1; b > 0; --b, bf = 0) {
        const std::string port = pick({"8001", "65535", "65536", "", " 80", "+1", "x1", "0"});
        out += std::string(bf ? "" : ",") + (below(2) ? R"({"HostIp":"","HostPort":)" + quote(port) + "}"
                                                      : R"({"HostPort":)" + quote(port) + R"(,"HostIp":"::"})");
      }
      out += "]";
    }
    return out + "}";
  }

  std::string container_line(const std::string& name) {
    std::string mounts = "[";
    for (uint32_t m = below(3); m > 0; --m) {
      mounts += std::string(mounts.size() > 1 ? "," : "") + "[" + quote("/m/" + raw_text()) + "," +
                quote(below(2) ? "/model" : raw_text()) + "]";
    }
    mounts += "]";
    std::string cmd = "null";
    if (below(5) != 0) {
      cmd = "[";
      for (uint32_t a = below(6); a > 0; --a) {
        std::string arg = below(3) == 0 ? "--served-model-name" : below(2) ? raw_text() : "--served-model-name=" +
                                                                                                 raw_text();
        cmd += std::string(cmd.size() > 1 ? "," : "") + quote(arg);
      }
      cmd += "]";
    }
    std::string text = line(quote("/" + name), below(2) ? "true" : "false", quote(raw_text()), ports(), mounts, cmd);
    switch (below(16)) {  // shapes the scanner leaves to the general parser, or that no parser takes
      case 0: return text.substr(0, text.size() - 2) + ",\"extra\"]\n";
      case 1: return text.substr(0, text.size() / 2) + "\n";
      case 2: return "  " + text.substr(0, text.size() - 1) + " \r\n";
      case 3: return line(quote("/" + name), "1", quote(raw_text()), ports(), "[[\"/s\"]]", "[\"a\",2]");
      default: return text;
    }
  }

  std::mt19937 rng_;
};

TEST(Inventory, AgreesWithTheStraightforwardParserOnGeneratedInventories) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    InventoryGenerator generator(seed);
    const std::string output = generator.output(int(seed % 40));
    Result<std::vector<ContainerInfo>> parsed = parse_inventory(output);
    ASSERT_TRUE(parsed.has_value()) << output;
    const std::vector<ContainerInfo> expected = reference_parse(output);
    ASSERT_EQ(parsed->size(), expected.size()) << "seed " << seed << "\n" << output;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(to_json((*parsed)[i]).dump(), to_json(expected[i]).dump()) << "seed " << seed << " #" << i << "\n"
                                                                          << output;
    }
  }
}

// The ids handed back to the server: only full ids go into the script, and
// never so many that the script stops fitting in one command-line word.
TEST(Inventory, KnownIdsInTheScript) {
  const std::string id(64, 'a');
  const std::string script = inventory_script({id, "'; reboot; '", std::string(64, 'A'), id.substr(1), id + "0"});
  EXPECT_EQ(script, "known='" + id + "'\n" + INVENTORY_SCRIPT);
  EXPECT_EQ(inventory_script({"x"}), INVENTORY_SCRIPT);

  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i);
    many.push_back(hex);
  }
  const std::string long_script = inventory_script(many);
  EXPECT_LT(long_script.size(), size_t(120 * 1024));
  EXPECT_NE(long_script.find(many[kMaxKnownIds - 1]), std::string::npos);
  EXPECT_EQ(long_script.find(many[kMaxKnownIds]), std::string::npos);

  // The ids a run reports are the id lines before the status marker.
  const std::string output = id + "\n" + R"(["/a",true,"i",{},[],null])" + "\nnot-an-id\n__STATUS__\n" +
                             std::string(64, 'b') + "\na|Up 1 second\n";
  const Inventory read = inventory_from_run({output, 0, RunEnd::Exited});
  ASSERT_TRUE(read);
  EXPECT_EQ(read.ids, std::vector<std::string>{id});
  EXPECT_TRUE(inventory_from_run({output, 4, RunEnd::Exited}).ids.empty());
}

// With a list of what exists, the list decides which containers there are
// and their names, states and statuses; details come from the run's inspect
// lines or from what is held, and a container with neither is left out.
// Through the API and through `docker ps`, with Docker's messages and
// warnings around.
TEST(Inventory, TheListDecidesAndDetailsComeFromInspectOrWhatIsHeld) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  const std::string inspected = a + "\n" + line(R"("/old-a")", "false", R"("img-a")", "{}", "[]", "null") + "\n";
  ContainerInfo held;
  held.name = "stale-name";
  held.image = "img-b";
  held.hostPorts = {8001};
  held.servedModelName = "served-b";
  const ContainerDetails known = {{b, held}, {d, held}};
  auto api_entry = [](const std::string& id, const std::string& name, const std::string& state,
                      const std::string& status) {
    return R"({"Id":")" + id + R"(","Names":["/)" + name + R"("],"Labels":{"Id":"x","State":"running"},"State":")" +
           state + R"(","Status":")" + status + R"("})";
  };
  const std::string api = "[" + api_entry(a, "a", "paused", "Up 2 hours (Paused)") + "," +
                          api_entry(b, "b", "exited", "Exited (0) 1 minute ago") + "," +
                          api_entry(c, "c", "running", "Up 1 second") + R"(,{"Id":"short","Names":["/e"]},7])";
  const std::string cli = a + " paused a|Up 2 hours (Paused)\nWARNING: something\n" + b +
                          " exited b|Exited (0) 1 minute ago\n" + c + " running c|Up 1 second\nnot a line\n";
  const std::string error = "Error response from daemon: No such container: " + c + "\n";
  for (const std::string& listing : {"__LISTED__ api\n" + api + "\n" + error, "__LISTED__ cli\n" + cli}) {
    SCOPED_TRACE(listing.substr(0, 14));
    Result<ParsedInventory> parsed = parse_inventory_with(error + inspected + "__STATUS__\n" + listing, &known);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->containers.size(), 2u);
    EXPECT_EQ(parsed->ids, (std::vector<std::string>{a, b}));
    EXPECT_EQ(parsed->containers[0].name, "a");
    EXPECT_TRUE(parsed->containers[0].running);
    EXPECT_EQ(parsed->containers[0].status, "Up 2 hours (Paused)");
    EXPECT_EQ(parsed->containers[0].image, "img-a");
    EXPECT_EQ(parsed->containers[1].name, "b");
    EXPECT_FALSE(parsed->containers[1].running);
    EXPECT_EQ(parsed->containers[1].status, "Exited (0) 1 minute ago");
    EXPECT_EQ(parsed->containers[1].hostPorts, std::vector<uint16_t>{8001});
    EXPECT_EQ(parsed->containers[1].servedModelName, "served-b");
    // Without what is held, only what was inspected.
    Result<ParsedInventory> alone = parse_inventory_with(inspected + "__STATUS__\n" + listing, nullptr);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->ids, std::vector<std::string>{a});
  }

  // Docker's state words; without one, the status says.
  const struct {
    std::string state, status;
    bool running;
  } states[] = {{"running", "Up 1 second", true},     {"restarting", "Restarting (1) 1 second ago", true},
                {"paused", "Up 1 hour (Paused)", true}, {"exited", "Exited (1) 1 second ago", false},
                {"created", "Created", false},         {"dead", "Dead", false},
                {"", "Up 5 minutes", true},            {"", "Exited (0) 1 second ago", false}};
  for (const auto& st : states) {
    const std::string output = inspected + "__STATUS__\n__LISTED__ api\n[" + api_entry(a, "a", st.state, st.status) + "]\n";
    Result<ParsedInventory> parsed = parse_inventory_with(output, nullptr);
    ASSERT_TRUE(parsed.has_value() && parsed->containers.size() == 1) << st.state;
    EXPECT_EQ(parsed->containers[0].running, st.running) << st.state << " " << st.status;
  }
}

}  // namespace
}  // namespace lumivex
