#include "docker/inventory.h"

#include <gtest/gtest.h>


namespace lumivex {
namespace {

using Mounts = std::vector<std::pair<std::string, std::string>>;

// Docker's mounts from [source, destination] pairs: each array becomes an
// object with Source and Destination (its first two elements); anything else
// stays as it is.
std::string mount_objects(const std::string& pairs) {
  Json list = Json::parse(pairs, nullptr, false);
  if (!list.is_array()) return pairs;
  for (Json& m : list) {
    if (!m.is_array()) continue;
    Json object = Json::object();
    if (m.size() > 0) object["Source"] = m[0];
    if (m.size() > 1) object["Destination"] = m[1];
    m = object;
  }
  return list.dump();
}

// One inspect answer on a line, in the shape of Docker's; each argument is
// already JSON, mounts as [source, destination] pairs.
std::string line(const std::string& name, const std::string& running, const std::string& image,
                 const std::string& ports, const std::string& mounts, const std::string& cmd) {
  return R"({"Name":)" + name + R"(,"State":{"Status":"x","Running":)" + running + R"(},"Config":{"Image":)" + image +
         R"(,"Cmd":)" + cmd + R"(},"HostConfig":{"PortBindings":)" + ports + R"(},"Mounts":)" +
         mount_objects(mounts) + "}\n";
}

// The same answer naming its container's id.
std::string with_id(const std::string& id, const std::string& answer) {
  return R"({"Id":")" + id + "\"," + answer.substr(1);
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
      {"white space between tokens",
       R"( { "Name" : "/a" , "State" : { "Running" : true } , "Config" : { "Image" : "i" } ,)"
       R"( "Mounts" : [ { "Source" : "/s" , "Destination" : "/d" } ] } )" "\r\n",
       "a", true, "i", {}, {{"/s", "/d"}}, std::nullopt},
      {"keys missing", R"({"Name":"/a"})" "\n", "a", false, "", {}, {}, std::nullopt},
      // Values of other kinds than Docker's.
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
      {"keys the reader does not need passed over",
       R"({"Id":"x","Created":"2026-12-17T12:31:42Z","Path":"/serve","Args":[],"State":{"Status":"running",)"
       R"("Running":true,"Pid":7},"Name":"/a","Config":{"Env":["A=1"],"Cmd":["--served-model-name=m"],)"
       R"("Image":"i","Labels":{"Name":"/b"}},"HostConfig":{"NetworkMode":"bridge"},"Mounts":[],)"
       R"("NetworkSettings":{"Ports":{"8000/tcp":[{"HostIp":"0.0.0.0","HostPort":"9"}]}}})" "\n",
       "a", true, "i", {}, {}, "m"},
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

// Which containers only the server itself reaches: every binding on a
// loopback address.
TEST(Inventory, LoopbackOnlyWhenEveryBindingIsOnLoopback) {
  struct Case {
    const char* bindings;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {R"({"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"8001"}]})", true},
      {R"({"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"8001"},{"HostIp":"::1","HostPort":"8001"}]})", true},
      {R"({"8000/tcp":[{"HostIp":"127.1.2.3","HostPort":"8001"}]})", true},
      {R"({"8000/tcp":[{"HostIp":"","HostPort":"8001"}]})", false},
      {R"({"8000/tcp":[{"HostIp":"0.0.0.0","HostPort":"8001"},{"HostIp":"::","HostPort":"8001"}]})", false},
      {R"({"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"8001"},{"HostIp":"10.0.0.2","HostPort":"8002"}]})", false},
      {R"({"8000/tcp":[{"HostPort":"8001"}]})", false},
      {R"({"8000/tcp":[{"HostIp":"127.0.0.1"}]})", false},
      {R"({"8000/tcp":[{"HostIp":127,"HostPort":"8001"}]})", false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    Result<std::vector<ContainerInfo>> parsed =
        parse_inventory(line(R"("/a")", "true", R"("i")", c.bindings, "[]", "null") + "__STATUS__\n");
    ASSERT_TRUE(parsed.has_value() && parsed->size() == 1) << c.bindings;
    EXPECT_EQ(parsed->front().loopbackOnly, c.loopback) << c.bindings;
  }
  for (const char* yes : {"127.0.0.1", "127.255.255.255", "::1"}) EXPECT_TRUE(is_loopback_address(yes)) << yes;
  for (const char* no : {"", "127", "127.0.0", "127.0.0.1.5", "127.0.0.256", "127..0.1", "127.0.0.1 ", "1270.0.0.1",
                         "128.0.0.1", "127.0.0.0001", "localhost"}) {
    EXPECT_FALSE(is_loopback_address(no)) << no;
  }
}

TEST(Inventory, SkipsLinesThatAreNotAContainer) {
  const std::string good = line(R"("/good")", "false", R"("i")", "null", "[]", "null");
  const std::vector<std::string> bad = {
      "Cannot connect to the Docker daemon\n",
      "Error: No such object: 4f2a\n",
      R"({"message":"No such container: 4f2a"})" "\n",
      "__API__ 404\n",
      line(R"("")", "true", R"("i")", "{}", "[]", "null"),
      line(R"("x")", "true", R"("i")", "{}", "[]", "null"),
      line("7", "true", R"("i")", "{}", "[]", "null"),
      R"(["/array",true,"i",{},[],null])" "\n",
      R"({"Name":"/trailing","State":{"Running":true}} x)" "\n",
      R"({"Name":"/cut","Mounts":[{"Source":"/s)" "\n",
      "{\"Name\":\"/control\x01\"}\n",
      "{\"Name\":\"/bad-utf8\xff\"}\n",
      R"({"Name":"/lone-surrogate\ud800"})" "\n",
      R"({"name":"/lower-case-key"})" "\n",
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

// The ids a run reports go back into the next script: each is a full id or
// none.
TEST(Inventory, IdsOfTheInspectAnswers) {
  const std::string id(64, 'a');
  // The ids a run reports are those of the inspect answers that name one.
  const std::string output = with_id(id, line(R"("/a")", "true", R"("i")", "{}", "[]", "null")) +
                             with_id("not-an-id", line(R"("/b")", "true", R"("i")", "{}", "[]", "null")) +
                             "__STATUS__\n" + std::string(64, 'b') + "\na|Up 1 second\n";
  const Inventory read = inventory_from_run({output, 0, RunEnd::Exited});
  ASSERT_TRUE(read);
  EXPECT_EQ(read.ids, (std::vector<std::string>{id, ""}));
  EXPECT_TRUE(inventory_from_run({output, 4, RunEnd::Exited}).ids.empty());
}

// With a list of what exists, the list decides which containers there are
// and their names, states and statuses; details come from the run's inspect
// lines or from what is held, and a container with neither is left out.
// Through the API and through `docker ps`, with Docker's messages and
// warnings around.
TEST(Inventory, TheListDecidesAndDetailsComeFromInspectOrWhatIsHeld) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  const std::string inspected = with_id(a, line(R"("/old-a")", "false", R"("img-a")", "{}", "[]", "null")) + "\n";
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

  // Where only running containers were inspected, the API's list gives the
  // others' image and mounts, without an id; `docker ps` gives none.
  const std::string mounted = R"([{"Id":")" + b + R"(","Names":["/b"],"Image":"img-b","State":"exited","Status":"Exited",)" +
                              R"("Mounts":[{"Type":"bind","Source":"/m/a b|c","Destination":"/model"},{"Source":7}]},)" +
                              R"({"Id":")" + c + R"(","Names":["/c"],"State":"running","Status":"Up"}])";
  for (const bool api : {true, false}) {
    const std::string listing = api ? "__LISTED__ api\n" + mounted + "\n" : "__LISTED__ cli\n" + cli;
    Result<ParsedInventory> lean = parse_inventory_with(inspected + "__STATUS__\n" + listing, nullptr, DetailsOf::Running);
    ASSERT_TRUE(lean.has_value());
    if (!api) {
      EXPECT_EQ(lean->ids, std::vector<std::string>{a});
      continue;
    }
    ASSERT_EQ(lean->containers.size(), 2u);
    EXPECT_EQ(lean->ids, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(lean->containers[0].name, "c");
    EXPECT_TRUE(lean->containers[0].running);
    EXPECT_TRUE(lean->containers[0].mounts.empty());
    EXPECT_EQ(lean->containers[1].name, "b");
    EXPECT_EQ(lean->containers[1].image, "img-b");
    EXPECT_EQ(lean->containers[1].mounts, (std::vector<std::pair<std::string, std::string>>{{"/m/a b|c", "/model"}}));
    EXPECT_TRUE(lean->containers[1].hostPorts.empty());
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
