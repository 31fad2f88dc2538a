// How the status script's output is read. The script itself runs against the
// real Docker engine in tests/model_status_docker_test.cpp.
#include "docker/model_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "docker/engine_api.h"

namespace lumivex {
namespace {

// The run's marker: every section line in the outputs below starts with it, and parse_model_status
// gets the same word, so only lines carrying this exact word open a section.
const std::string M = "__MS0123456789abcdef__";

// One container's section: the inspect line, the server's clock, then the
// probe's answer and the log when given.
std::string section(const std::string& name, const std::string& info, std::optional<std::string> probe,
                    std::optional<std::string> log) {
  // The section layout the reader expects: a "state NAME" line, the inspect answer on one line,
  // then a "now" line with the server's clock in seconds, which running containers' elapsed time
  // is measured against.
  std::string text = M + " state " + name + "\n" + info + "\n" + M + " now 1766000000\n";
  // The probe line carries the status text the script got from the API, such as "200", "401" or
  // "000"; it is left out for containers that are not running.
  if (probe) text += M + " probe " + *probe + "\n";
  // The log is appended as given, with no newline added, so a log passed here must end with its
  // own newline; "" gives an empty log section.
  if (log) text += M + " log\n" + *log;
  return text;
}
// Docker's inspect answer with the keys the reader uses (the API's answer
// holds them among others); `ports` lists the API port's bindings as
// "ADDRESS/PORT " or "PORT " (no address), `error` is JSON text.
std::string info(const std::string& running, const std::string& restarting, const std::string& restarts,
                 const std::string& ports, const std::string& status, const std::string& exit,
                 const std::string& started = "2025-12-17T19:31:20.5Z", const std::string& error = "\"\"",
                 const std::string& oom = "false") {
  // Turns the space-separated `ports` list into Docker's binding objects; a trailing space yields
  // an empty piece, which is skipped.
  std::string bindings;
  size_t at = 0;
  while (at < ports.size()) {
    size_t end = ports.find(' ', at);
    if (end == std::string::npos) end = ports.size();
    const std::string one = ports.substr(at, end - at);
    at = end + 1;
    if (one.empty()) continue;
    // The last '/' splits address from port, so "::1/8001" gives address "::1" and port "8001",
    // "/8003" an empty address, and "8004" (no slash) an empty address with port "8004".
    const size_t slash = one.rfind('/');
    const std::string address = slash == std::string::npos ? "" : one.substr(0, slash);
    const std::string port = slash == std::string::npos ? one : one.substr(slash + 1);
    bindings += std::string(bindings.empty() ? "" : ",") + "{\"HostIp\":\"" + address + "\",\"HostPort\":\"" + port + "\"}";
  }
  // Besides State and RestartCount, the answer carries a command line naming "served-m" (read back
  // as `served`), the API's bindings under "8000/tcp" (null when there are none), and a bridge
  // network address that the fields test expects as ADDRESS.
  return "{\"Name\":\"/m\",\"State\":{\"Status\":\"" + status + "\",\"Running\":" + running + ",\"Restarting\":" +
         restarting + ",\"OOMKilled\":" + oom + ",\"ExitCode\":" + exit + ",\"Error\":" + error +
         ",\"StartedAt\":\"" + started + "\",\"FinishedAt\":\"2025-12-17T19:40:00Z\"},\"RestartCount\":" + restarts +
         ",\"Config\":{\"Tty\":false,\"Cmd\":[\"--served-model-name\",\"served-m\"]},\"NetworkSettings\":{\"Ports\":{\"8000/tcp\":" +
         (bindings.empty() ? "null" : "[" + bindings + "]") + "},\"Networks\":{\"bridge\":{\"IPAddress\":\"10.1.2.3\"}}}}";
}
// Docker's zero time, which parse_docker_time reads as nothing; used as StartedAt for containers
// that never started.
const std::string kNever = "0001-01-01T00:00:00Z";
// A log ending in an out-of-memory failure; cases using it expect the detail to quote its first
// line and the hint to mention running out of memory.
const std::string kOom = "torch.OutOfMemoryError: CUDA out of memory.\nRuntimeError: Engine core initialization "
                         "failed. See root cause above.\n";

// Each case is one container "m"; the detail and hint are checked by substring, while port,
// running seconds and exit code must match exactly. With the default StartedAt, fractions dropped,
// 19:31:20 to the clock's 19:33:20 gives 120 seconds.
TEST(ModelStatus, ReadsEachState) {
  struct Case {
    std::string what;
    std::string output;
    ModelState state;
    std::string detail_has;
    std::optional<std::string> hint_has;
    std::optional<uint16_t> port;
    std::optional<int64_t> seconds;
    std::optional<int> exit;
  };
  // 1766000000 is 2025-12-17T19:33:20Z: two minutes after the start above.
  const std::vector<Case> cases = {
      {"ready", section("m", info("true", "false", "0", "8001 8001 ", "running", "0"), "200", std::nullopt),
       ModelState::Ready, "port 8001", std::nullopt, 8001, 120, std::nullopt},
      {"ready behind an API key", section("m", info("true", "false", "0", "8001 ", "running", "0"), "401", ""),
       ModelState::Ready, "port 8001", std::nullopt, 8001, 120, std::nullopt},
      {"loading", section("m", info("true", "false", "0", "8001 ", "running", "0"), "000",
                          "(APIServer pid=1) INFO Loading weights took 3.1 seconds\n"),
       ModelState::Loading, "Loading for 2 min 0 s; the API does not answer yet. Last log line: INFO Loading weights",
       std::nullopt, 8001, 120, std::nullopt},
      {"loading with nothing published", section("m", info("true", "false", "0", "", "running", "0"), "", ""),
       ModelState::Loading, "the API does not answer yet", std::nullopt, std::nullopt, 120, std::nullopt},
      {"ready inside the server only", section("m", info("true", "false", "0", "", "running", "0"), "200", std::nullopt),
       ModelState::Ready, "no host port is published", std::nullopt, std::nullopt, 120, std::nullopt},
      {"loading again after a crash keeps the hint",
       section("m", info("true", "false", "2", "8001 ", "running", "1"), "000", kOom), ModelState::Loading,
       "Restarted 2 times.", "ran out of memory", 8001, 120, std::nullopt},
      {"restarting", section("m", info("false", "true", "5", "", "restarting", "1"), std::nullopt, kOom),
       ModelState::Failed, "Keeps restarting (restarted 5 times, last exit status 1): torch.OutOfMemoryError",
       "ran out of memory", std::nullopt, std::nullopt, 1},
      {"exited with an error", section("m", info("false", "false", "0", "", "exited", "1"), std::nullopt, kOom),
       ModelState::Failed, "Exited with status 1: torch.OutOfMemoryError: CUDA out of memory.", "ran out of memory",
       std::nullopt, std::nullopt, 1},
      {"exited, unknown cause", section("m", info("false", "false", "0", "", "exited", "2"), std::nullopt, "boom\n"),
       ModelState::Failed, "Exited with status 2: boom", std::nullopt, std::nullopt, std::nullopt, 2},
      {"port taken at start",
       section("m",
               info("false", "false", "0", "", "created", "128", kNever,
                    "\"driver failed programming external connectivity on endpoint m: Bind for 0.0.0.0:8001 "
                    "failed: port is already allocated\""),
               std::nullopt, ""),
       ModelState::Failed, "Docker could not start the container: driver failed", "host port is taken",
       std::nullopt, std::nullopt, 128},
      {"an error text holding a bar",
       section("m", info("false", "false", "0", "", "created", "127", kNever, "\"a|b \\\"c\\\"\""), std::nullopt, ""),
       ModelState::Failed, "could not start the container: a|b \"c\"", std::nullopt, std::nullopt, std::nullopt, 127},
      {"killed for memory", section("m", info("false", "false", "0", "", "exited", "137", "2025-12-17T19:31:20Z",
                                               "\"\"", "true"),
                                    std::nullopt, "INFO loading\n"),
       ModelState::Failed, "Killed for lack of memory (exit status 137)", "host memory", std::nullopt, std::nullopt,
       137},
      {"stopped by docker stop", section("m", info("false", "false", "0", "", "exited", "143"), std::nullopt, "x\n"),
       ModelState::Stopped, "Stopped (exit status 143).", std::nullopt, std::nullopt, std::nullopt, 143},
      {"exited normally", section("m", info("false", "false", "0", "", "exited", "0"), std::nullopt, ""),
       ModelState::Stopped, "Stopped (exit status 0).", std::nullopt, std::nullopt, std::nullopt, 0},
      {"created, never started", section("m", info("false", "false", "0", "", "created", "0", kNever), std::nullopt, ""),
       ModelState::Stopped, "Created, never started.", std::nullopt, std::nullopt, std::nullopt, 0},
      {"unreadable inspect line", section("m", "garbage", std::nullopt, ""), ModelState::Failed,
       "could not be read: garbage", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // SCOPED_TRACE names the failing case in every assertion inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<ModelStatus>> read = parse_model_status(c.output, M);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->size(), 1u);
    const ModelStatus& status = read->front();
    EXPECT_EQ(status.name, "m");
    // States are compared through their text forms.
    EXPECT_EQ(to_text(status.state), std::string(to_text(c.state)));
    EXPECT_NE(status.detail.find(c.detail_has), std::string::npos) << status.detail;
    // A hint must be present exactly when the case expects one; its text is then checked for the
    // expected words.
    EXPECT_EQ(status.hint.has_value(), c.hint_has.has_value()) << status.hint.value_or("");
    if (status.hint && c.hint_has) EXPECT_NE(status.hint->find(*c.hint_has), std::string::npos) << *status.hint;
    EXPECT_EQ(status.port, c.port);
    EXPECT_EQ(status.seconds, c.seconds);
    EXPECT_EQ(status.exitCode, c.exit);
  }
}

// The bindings come as "ADDRESS/PORT": the API's port is the first one's,
// and only bindings all on loopback make it reachable from the server alone.
TEST(ModelStatus, ReadsBoundAddresses) {
  struct Case {
    std::string ports;
    std::optional<uint16_t> port;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1/8001 ", 8001, true},
      {"127.0.0.1/8001 ::1/8001 ", 8001, true},
      {"0.0.0.0/8002 ::/8002 ", 8002, false},
      {"/8003 ", 8003, false},
      {"8004 ", 8004, false},
      {"127.0.0.1/8005 10.0.0.2/8005 ", 8005, false},
      {"127.0.0.1/x ", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Result<std::vector<ModelStatus>> read =
        parse_model_status(section("m", info("true", "false", "0", c.ports, "running", "0"), "200", std::nullopt), M);
    ASSERT_TRUE(read.has_value() && read->size() == 1) << c.ports;
    EXPECT_EQ(read->front().port, c.port) << c.ports;
    EXPECT_EQ(read->front().loopback, c.loopback) << c.ports;
  }
}

// The output opens with a banner before any section, carries inside a's log a line that imitates a
// section start under another marker, and has a "gone" section for b between a and c.
TEST(ModelStatus, SectionsAndFailures) {
  // A log line that looks like a section start without the run's marker is log text.
  const std::string fake = "__MSffffffffffffffff__ state evil\ntrue|false|0|9||running|0|false|x|x|\"\"\n";
  Result<std::vector<ModelStatus>> two = parse_model_status(
      "banner\n" + section("a", info("false", "false", "0", "", "exited", "1"), std::nullopt, fake + kOom) + M +
          " gone b\nError: No such object: b\n" + section("c", info("true", "false", "0", "9 ", "running", "0"), "200", std::nullopt),
      M);
  // The banner is ignored, the imitation stays log text so a's failure and hint still come from
  // kOom, and b, unknown to Docker, is left out, leaving a and c in order.
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "a");
  EXPECT_EQ((*two)[0].state, ModelState::Failed);
  EXPECT_TRUE((*two)[0].hint.has_value());
  EXPECT_EQ((*two)[1].name, "c");
  EXPECT_EQ((*two)[1].state, ModelState::Ready);

  // Without any section, the output decides the error: the no-docker word gives its own message,
  // other text is quoted after the prefix without its trailing newline, and empty output gives the
  // bare message.
  EXPECT_EQ(parse_model_status("__NO_DOCKER__\n", M).error(), "Docker is not available on this machine.");
  EXPECT_EQ(parse_model_status("ssh: connect to host x port 22: Connection refused\n", M).error(),
            "Failed to read the container state: ssh: connect to host x port 22: Connection refused");
  EXPECT_EQ(parse_model_status("", M).error(), "Failed to read the container state.");
  // A "gone" section whose text is not Docker's "No such object" answer fails the whole read
  // rather than dropping the container.
  EXPECT_EQ(parse_model_status(M + " gone b\nCannot connect to the Docker daemon\n", M).error(),
            "Failed to read the container state: Cannot connect to the Docker daemon");
  // A run where every named container is unknown succeeds with an empty list.
  Result<std::vector<ModelStatus>> none = parse_model_status(M + " gone b\nError: No such object: b\n", M);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A log through the API comes as a hex dump of its frames; the model's
// served name comes from its command line.
TEST(ModelStatus, ReadsTheApiLog) {
  // Builds one frame of Docker's multiplexed log stream: the stream byte (1 standard output, 2
  // standard error), three zero bytes, the payload's length as a big-endian 32-bit number, then
  // the payload.
  const auto frame = [](char stream, const std::string& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    return std::string{stream, 0, 0, 0, char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
  };
  const std::string raw = frame(1, "INFO loading\n") + frame(2, kOom);
  // Each byte is written as a space and two hex digits, with a line break after every sixteenth
  // byte.
  std::string hex;
  for (size_t i = 0; i < raw.size(); ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, " %02x", static_cast<unsigned char>(raw[i]));
    hex += pair;
    if (i % 16 == 15) hex += "\n";
  }
  // The "logx" section header marks a log given as hex rather than as text; no probe line is given
  // since the container has exited.
  const std::string output = M + " state m\n" + info("false", "false", "0", "", "exited", "1") + "\n" + M +
                             " now 1766000000\n" + M + " logx\n" + hex + "\n";
  Result<std::vector<ModelStatus>> read = parse_model_status(output, M);
  ASSERT_TRUE(read.has_value() && read->size() == 1) << read.error();
  const ModelStatus& status = read->front();
  // The frames are decoded and joined in order, so the detail quotes the first line of the
  // standard error frame's text, as it would from a plain log.
  EXPECT_EQ(status.state, ModelState::Failed);
  EXPECT_EQ(status.detail, "Exited with status 1: torch.OutOfMemoryError: CUDA out of memory.");
  ASSERT_TRUE(status.hint.has_value());
  EXPECT_NE(status.hint->find("ran out of memory"), std::string::npos) << *status.hint;
  EXPECT_EQ(status.served, "served-m");
}

// The script's own reading of an inspect answer, through the real /bin/sh
// and awk: texts that imitate Docker's keys (a label, an argument) do not
// move it, since it reads keys only where Docker's own can be.
TEST(ModelStatus, ScriptReadsItsFieldsWhereOnlyDockersKeysAre) {
  // Each case writes the fields function plus a call on its standard input to a temporary script,
  // runs it with /bin/sh on the JSON, and compares the one printed line "RUNNING RESTARTING
  // RESTARTS PORT ADDRESS QUIET".
  struct Case {
    std::string what;
    std::string json;
    std::string fields;
  };
  // Label keys and command arguments shaped like Docker's keys, with values that would change
  // PORT, ADDRESS, RUNNING, RESTARTS or QUIET if they were read.
  const std::string forged =
      R"("Config":{"Labels":{"\"HostPort":"9999","\"IPAddress":"6.6.6.6","\"Error":"x","\"Status":"created"},)"
      R"("Cmd":["\"Running\":true","\"RestartCount\":7"]},)";
  // QUIET is 1 only for the exits with nothing to tell (status 143, and created with status 0);
  // status 1, a memory kill, and a refused start with an Error text all give 0. When only
  // HostConfig has an empty HostPort, the port Docker chose comes from NetworkSettings, and an
  // empty or absent network address prints "-".
  const std::vector<Case> cases = {
      {"running, published", info("true", "false", "0", "127.0.0.1/8001 ::1/8001 ", "running", "0"),
       "true false 0 8001 10.1.2.3 0"},
      {"published to a port Docker chose", R"({"State":{"Status":"running","Running":true,"Restarting":false},)"
       R"("RestartCount":0,"HostConfig":{"PortBindings":{"8000/tcp":[{"HostIp":"","HostPort":""}]}},)"
       R"("NetworkSettings":{"Ports":{"8000/tcp":[{"HostIp":"0.0.0.0","HostPort":"32768"}]},"Networks":{}}})",
       "true false 0 32768 - 0"},
      {"restarting", info("false", "true", "3", "", "restarting", "1"), "false true 3 - 10.1.2.3 0"},
      {"stopped", info("false", "false", "0", "", "exited", "143"), "false false 0 - 10.1.2.3 1"},
      {"created", info("false", "false", "0", "", "created", "0", kNever), "false false 0 - 10.1.2.3 1"},
      {"exited with an error", info("false", "false", "0", "", "exited", "1"), "false false 0 - 10.1.2.3 0"},
      {"killed for memory", info("false", "false", "0", "", "exited", "137", kNever, "\"\"", "true"),
       "false false 0 - 10.1.2.3 0"},
      {"a start refused", info("false", "false", "0", "", "created", "128", kNever, "\"port is already allocated\""),
       "false false 0 - 10.1.2.3 0"},
      {"labels and arguments imitating keys",
       R"({"State":{"Status":"exited","Running":false,"Restarting":false,"OOMKilled":false,"ExitCode":0,"Error":""},)"
       R"("RestartCount":0,)" + forged +
       R"("NetworkSettings":{"Ports":{},"Networks":{"n":{"IPAddress":""}}}})",
       "false false 0 - - 1"},
      {"not an answer", "Error: No such container: m", "false false 0 - - 0"},
  };
  // The script is rewritten in its own block each time so the stream is flushed and closed before
  // the shell reads it.
  const std::string file = testing::TempDir() + "lvx_fields.sh";
  for (const Case& c : cases) {
    {
      std::ofstream out(file);
      out << model_status_fields_function() << "fields \"$(cat)\"\n";
    }
    const std::string input = testing::TempDir() + "lvx_fields.json";
    // The temporary stream is closed at the end of this statement, before popen starts the shell.
    std::ofstream(input) << c.json;
    FILE* pipe = popen(("/bin/sh " + file + " <" + input).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, n);
    // pclose gives the shell's wait status, 0 when it exited normally with status 0.
    EXPECT_EQ(pclose(pipe), 0) << c.what;
    EXPECT_EQ(printed, c.fields + "\n") << c.what << "\n" << c.json;
  }
}

// The fraction of a second is dropped, and a leap day is read; a month past 12, a space instead of
// 'T' without 'Z', and a non-digit in the year give nothing.
TEST(ModelStatus, DockerTimes) {
  EXPECT_EQ(parse_docker_time("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_docker_time("2025-12-17T19:33:20.123456789Z"), 1766000000);
  EXPECT_EQ(parse_docker_time("2024-02-29T00:00:00Z"), 1709164800);
  EXPECT_EQ(parse_docker_time(kNever), std::nullopt);
  for (const char* bad : {"", "2025-13-01T00:00:00Z", "2025-12-17 19:33:20", "20x5-12-17T19:33:20Z", "garbage"}) {
    EXPECT_EQ(parse_docker_time(bad), std::nullopt) << bad;
  }
}

// The script sets M to the marker on its own line and ends by redirecting standard input from
// /dev/null, then calls status once per name, in order, with the name single-quoted and the key
// variable numbered by position.
TEST(ModelStatus, ScriptQuotesNamesAndUsesTheMarker) {
  const std::string script = model_status_script({"vllm-a", "b.c_d"}, M);
  EXPECT_NE(script.find("M=" + M + "\n"), std::string::npos);
  EXPECT_TRUE(script.ends_with("\nexec </dev/null\nstatus 'vllm-a' \"$k0\"\nstatus 'b.c_d' \"$k1\"\n")) << script;
  // Two calls must give different words.
  EXPECT_NE(model_status_marker(), model_status_marker());
}

}  // namespace
}  // namespace lumivex
