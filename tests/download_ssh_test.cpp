// Model downloads end to end: the commands over the real SSH test host, the
// job running detached there with the real curl, against the stand-in Hub
// of tests/standins/hub_standin.py on the loopback (its storage host is
// another loopback address, as the Hub's CDN is another host). Real files in
// a model directory of the test's own.
#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "commands/command_table.h"
#include "exec/quoting.h"
#include "exec/spawn.h"
#include "settings/settings_json.h"
#include "support/keyring_host.h"
#include "support/shell.h"
#include "support/ssh_host.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace lumivex {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kGoodToken = "hf_standin_token_allowed";
constexpr const char* kOtherToken = "hf_standin_token_valid_but_not_allowed";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Whether two files hold the same bytes (compared without printing them).
bool same_file(const std::string& a, const std::string& b) {
  return fs::exists(a) && fs::exists(b) && read_file(a) == read_file(b);
}

std::string pattern_bytes(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return data;
}

// A safetensors file: the 8-byte little-endian length, the header (padded
// with `pad` spaces, as the format allows), then `data` bytes.
std::string safetensors_file(const std::string& header_json, size_t pad, size_t data) {
  const std::string header = header_json + std::string(pad, ' ');
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = char((uint64_t(header.size()) >> (8 * i)) & 0xff);
  return out + header + pattern_bytes(data, 7);
}

constexpr size_t kLongHeaderPad = 300000;  // past the first bytes the probe asks for at once
constexpr std::string_view kLongHeader = R"({"b":{"dtype":"F32","shape":[256,1024],"data_offsets":[0,1048576]}})";

// The stand-in Hub with a few repositories, started once for this file.
class HubStandin {
 public:
  HubStandin() {
    write_file(dir_ / "root/org/tiny/config.json", R"({"model_type":"llama"})");
    write_file(dir_ / "root/org/tiny/README.md", "# tiny\n");
    write_file(dir_ / "root/org/tiny/weights/model-00001.safetensors", pattern_bytes(3 << 20, 1));
    write_file(dir_ / "root/org/tiny/weights/model-00002.safetensors", pattern_bytes(1 << 20, 2));
    write_file(dir_ / "root/org/gated/config.json", R"({"model_type":"llama"})");
    write_file(dir_ / "root/org/gated/model.safetensors", pattern_bytes(200000, 3));
    write_file(dir_ / "root/org/fitted/config.json",
               R"({"architectures":["LlamaForCausalLM"],"hidden_size":4096,"intermediate_size":14336,)"
               R"("max_position_embeddings":131072,"num_attention_heads":32,"num_hidden_layers":32,)"
               R"("num_key_value_heads":8,"torch_dtype":"bfloat16","vocab_size":128256})");
    write_file(dir_ / "root/org/fitted/model-00001-of-00002.safetensors",
               safetensors_file(R"({"a":{"dtype":"BF16","shape":[512,1024],"data_offsets":[0,1048576]}})", 0, 1 << 20));
    write_file(dir_ / "root/org/fitted/model-00002-of-00002.safetensors",
               safetensors_file(std::string(kLongHeader), kLongHeaderPad, 1 << 20));
    write_file(dir_ / "root/org/gated.json", std::string(R"({"gated":"manual","allowed":[")") + kGoodToken + "\"]}");
    set_control(R"({})");
    SpawnRequest request;
    request.program = "python3";
    request.search_path = true;
    request.args = {source_dir() + "/tests/standins/hub_standin.py", "--root", dir_ / "root", "--control",
                    dir_ / "control.json", "--log", dir_ / "log", "--ports", dir_ / "ports"};
    Result<SpawnedProcess> started = spawn_process(request);
    if (!started) throw std::runtime_error(started.error());
    process_.emplace(std::move(*started));
    for (int i = 0; i < 100 && !fs::exists(dir_ / "ports"); ++i) std::this_thread::sleep_for(50ms);
    std::istringstream ports(read_file(dir_ / "ports"));
    ports >> hub_port_ >> cdn_port_;
    if (hub_port_ == 0) throw std::runtime_error("the stand-in Hub did not start");
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(hub_port_); }
  void set_control(const std::string& json) {
    write_file(dir_ / "control.json.tmp", json);
    fs::rename(dir_ / "control.json.tmp", dir_ / "control.json");
  }
  // The requests logged since the last call, one JSON object a line.
  std::vector<Json> take_log() {
    std::vector<Json> entries;
    const std::string text = read_file(dir_ / "log");
    std::istringstream lines(text.substr(std::min(log_seen_, text.size())));
    log_seen_ = text.size();
    for (std::string line; std::getline(lines, line);) entries.push_back(Json::parse(line));
    return entries;
  }
  std::string file(const std::string& repo_path) const { return dir_ / ("root/" + repo_path); }

 private:
  TempDir dir_;
  std::optional<SpawnedProcess> process_;
  int hub_port_ = 0;
  int cdn_port_ = 0;
  size_t log_seen_ = 0;
};

class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new HubStandin(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  void SetUp() override {
    Settings settings;
    Server server = ssh_test_server();
    server.modelsDirectory = models_.path();
    settings.servers = {server};
    settings.selectedServerId = server.id;
    settings.vllm = default_vllm_settings();
    settings.mlx = default_mlx_settings();
    settings.hubEndpoint = hub_->endpoint();
    state_ = std::make_unique<AppState>(config_.path(), PlatformInfo{"linux", "", false, false}, settings);
    table_ = std::make_unique<CommandTable>(*state_);
    register_all_commands(*table_);
    hub_->set_control("{}");
    hub_->take_log();
    table_->call("clear_hub_token", Json::object());
  }

  Json call(const std::string& name, Json args) {
    if (args.is_object() && !args.contains("serverId") && name != "set_hub_token") {
      args["serverId"] = state_->settings().servers[0].id;
    }
    CommandResult result = table_->call(name, args);
    if (!result) return Json{{"error", result.error()}};
    return *result;
  }

  Json job(const std::string& id) {
    const Json list = call("list_downloads", Json::object());
    if (!list.is_array()) return list;
    for (const Json& entry : list) {
      if (entry["id"] == id) return entry;
    }
    return Json{{"error", "no job " + id}};
  }

  // Polls until the job leaves "running" (or `until` holds), at most `limit`.
  Json wait_for(const std::string& id, std::chrono::seconds limit = 60s,
                const std::function<bool(const Json&)>& until = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json entry;
    while (std::chrono::steady_clock::now() < deadline) {
      entry = job(id);
      if (until ? until(entry) : entry.value("state", "") != "running") return entry;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the download did not get there in time: " << entry.dump();
    return entry;
  }

  // The job `id` once its first bytes have arrived.
  Json wait_until_under_way(const std::string& id) {
    return wait_for(id, 30s, [](const Json& e) { return e.value("bytesDone", 0) > 0; });
  }

  std::string start(const Json& args) {
    const Json answer = call("start_download", args);
    EXPECT_TRUE(answer.contains("id")) << answer.dump();
    return answer.value("id", "");
  }

  std::vector<std::string> hidden_entries() const {
    std::vector<std::string> hidden;
    for (const auto& entry : fs::directory_iterator(models_.path())) {
      if (entry.path().filename().string().starts_with(".")) hidden.push_back(entry.path().filename().string());
    }
    return hidden;
  }

  std::string job_folder(const std::string& id) const {
    return remote_home_dir() + "/.cache/lumivex/downloads/" + id;
  }

  static HubStandin* hub_;
  TempDir config_;
  TempDir models_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<CommandTable> table_;
};

HubStandin* Downloads::hub_ = nullptr;

TEST_F(Downloads, PreviewListsEveryPageAndTheRoom) {
  hub_->set_control(R"({"page_size": 2})");
  const Json preview = call("hub_preview", Json{{"repo", "org/tiny"}});
  ASSERT_FALSE(preview.contains("error")) << preview.dump();
  EXPECT_EQ(preview["repo"], "org/tiny");
  EXPECT_EQ(preview["revision"], "main");
  EXPECT_EQ(preview["sha"].get<std::string>().size(), 40u);
  ASSERT_EQ(preview["files"].size(), 4u);  // two pages of two
  EXPECT_EQ(preview["totalBytes"], (3u << 20) + (1u << 20) + 22u + 7u);
  EXPECT_GT(preview["freeBytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(preview["gated"], false);
  EXPECT_TRUE(preview["fit"].is_null());
  EXPECT_EQ(call("hub_preview", Json{{"repo", "org/gated"}})["gated"], true);
}

// The preview's fit estimate reads config.json and the safetensors headers
// with range requests: the weights come from the headers, no tensor data is
// asked for, and a header longer than the first read is asked for again.
TEST_F(Downloads, PreviewEstimatesTheFitFromTheHeadersAlone) {
  const Json preview = call("hub_preview", Json{{"repo", "org/fitted"}});
  ASSERT_TRUE(preview["fit"].is_object()) << preview.dump();
  EXPECT_EQ(preview["fit"]["weightsBytes"], 2u << 20);
  EXPECT_GT(preview["fit"]["kvBytesPerToken"].get<uint64_t>(), 0u);
  EXPECT_EQ(preview["fit"]["modelContext"], 131072);

  const std::string long_header_end = std::to_string(8 + kLongHeader.size() + kLongHeaderPad - 1);
  bool asked_again = false;
  for (const Json& entry : hub_->take_log()) {
    if (entry["path"].get<std::string>().find(".safetensors") == std::string::npos) continue;
    ASSERT_TRUE(entry["range"].is_string()) << "a safetensors file was asked for whole: " << entry.dump();
    const std::string range = entry["range"];
    if (entry["host"] != "127.0.0.2") continue;
    EXPECT_EQ(entry["status"], 206) << entry.dump();
    // Only the first bytes, or the rest of a long header: never the data.
    EXPECT_TRUE(range == "bytes=0-262143" || range.starts_with("bytes=8-")) << range;
    asked_again = asked_again || range == "bytes=8-" + long_header_end;
  }
  EXPECT_TRUE(asked_again) << "the long header was not read to its end";
}

TEST_F(Downloads, HubErrorsAreNamed) {
  struct Case {
    Json args;
    std::optional<std::string> token;
    std::string part;
  };
  const std::vector<Case> cases = {
      {{{"repo", "org/missing"}}, std::nullopt, "was not found on the Hub"},
      {{{"repo", "org/tiny"}, {"revision", "v9"}}, std::nullopt, "revision does not exist"},
      {{{"repo", "org/tiny"}}, "hf_not_a_known_token", "refused the Hugging Face token"},
      {{{"repo", "not a repo"}}, std::nullopt, "owner/name"},
  };
  for (const Case& c : cases) {
    if (c.token) call("set_hub_token", Json{{"token", *c.token}});
    const Json answer = call("hub_preview", c.args);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_NE(answer["error"].get<std::string>().find(c.part), std::string::npos) << answer.dump();
    if (c.token) {
      EXPECT_EQ(answer["error"].get<std::string>().find(*c.token), std::string::npos);
    }
  }
  // Nothing was written for any of them.
  EXPECT_TRUE(fs::is_empty(models_.path()));
}

TEST_F(Downloads, CompletesVerifiesAndShowsTheFolderOnlyWhenWhole) {
  hub_->set_control(R"({"rate": {"weights/model-00001.safetensors": 300000}})");
  const std::string id = start(Json{{"repo", "org/tiny"}, {"name", "tiny-model"}});
  // While it runs, the folder is hidden and progress is told.
  const Json running = wait_until_under_way(id);
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["bytesTotal"], (3u << 20) + (1u << 20) + 22u + 7u);
  EXPECT_FALSE(fs::exists(models_ / "tiny-model"));
  const Json later = wait_for(id, 30s, [](const Json& e) { return e.value("bytesPerSecond", 0) > 0; });
  EXPECT_EQ(later["state"], "running");
  hub_->set_control("{}");

  const Json done = wait_for(id);
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["bytesDone"], done["bytesTotal"]);
  EXPECT_TRUE(done["error"].is_null());
  for (const char* path : {"config.json", "README.md", "weights/model-00001.safetensors", "weights/model-00002.safetensors"}) {
    EXPECT_TRUE(same_file(models_ / ("tiny-model/" + std::string(path)), hub_->file(std::string("org/tiny/") + path)))
        << path;
  }
  EXPECT_TRUE(hidden_entries().empty());
  EXPECT_FALSE(fs::exists(job_folder(id) + "/token"));

  // The storage host is asked without the token; the same folder is refused now.
  for (const Json& entry : hub_->take_log()) {
    if (entry["host"] == "127.0.0.2") EXPECT_TRUE(entry["authorization"].is_null()) << entry.dump();
  }
  const Json again = call("start_download", Json{{"repo", "org/tiny"}, {"name", "tiny-model"}});
  EXPECT_NE(again.value("error", "").find("already exists"), std::string::npos) << again.dump();
}

TEST_F(Downloads, ResumesACutConnectionWithARange) {
  hub_->set_control(R"({"cut_once": {"weights/model-00001.safetensors": 1000000}})");
  const std::string id = start(Json{{"repo", "org/tiny"}, {"name", "resumed"}});
  const Json done = wait_for(id, 90s);
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_TRUE(same_file(models_ / "resumed/weights/model-00001.safetensors",
                        hub_->file("org/tiny/weights/model-00001.safetensors")));
  bool resumed = false;
  for (const Json& entry : hub_->take_log()) {
    if (entry["host"] == "127.0.0.2" && entry["range"] == "bytes=1000000-") {
      resumed = true;
      EXPECT_EQ(entry["status"], 206);
    }
  }
  EXPECT_TRUE(resumed) << "no range request continued the cut file";
}

TEST_F(Downloads, RefusesAFileThatDoesNotMatchItsChecksum) {
  hub_->set_control(R"({"corrupt": ["weights/model-00002.safetensors"]})");
  const std::string id = start(Json{{"repo", "org/tiny"}, {"name", "tampered"}});
  const Json failed = wait_for(id, 90s);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_NE(failed.value("error", "").find("weights/model-00002.safetensors did not match"), std::string::npos)
      << failed.dump();
  EXPECT_FALSE(fs::exists(models_ / "tampered"));
  EXPECT_TRUE(hidden_entries().empty());
}

TEST_F(Downloads, GatedNeedsAnAllowedTokenWhichGoesOnlyToTheHub) {
  // Without a token the job ends with the page to accept the terms.
  std::string id = start(Json{{"repo", "org/gated"}});
  Json ended = wait_for(id);
  EXPECT_EQ(ended["state"], "failed");
  EXPECT_NE(ended.value("error", "").find("accept its terms on " + hub_->endpoint() + "/org/gated"), std::string::npos)
      << ended.dump();

  call("set_hub_token", Json{{"token", kOtherToken}});
  const Json refused = call("hub_preview", Json{{"repo", "org/gated"}});
  EXPECT_NE(refused.value("error", "").find("refused the Hugging Face token"), std::string::npos) << refused.dump();

  call("set_hub_token", Json{{"token", kGoodToken}});
  hub_->set_control(std::string(R"({"tokens": [")") + kGoodToken + R"("], "rate": {"model.safetensors": 5000}})");
  hub_->take_log();
  id = start(Json{{"repo", "org/gated"}, {"name", "gated-ok"}});
  // While the job runs, the token is on no command line of this machine
  // (which is the server too) and in a file only the user can read.
  wait_until_under_way(id);
  const ScriptOutput ps = testing_support::run_script(Server{.kind = "local"}, "ps -eo args", 10);
  EXPECT_EQ(ps.output.find(kGoodToken), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((job_folder(id) + "/token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  hub_->set_control(std::string(R"({"tokens": [")") + kGoodToken + R"("]})");
  ended = wait_for(id, 120s);
  EXPECT_EQ(ended["state"], "done") << ended.dump();
  EXPECT_FALSE(fs::exists(job_folder(id) + "/token"));
  bool hub_saw_token = false;
  for (const Json& entry : hub_->take_log()) {
    const bool sent = entry["authorization"] == std::string("Bearer ") + kGoodToken;
    if (entry["host"] == "127.0.0.2") EXPECT_TRUE(entry["authorization"].is_null()) << entry.dump();
    hub_saw_token = hub_saw_token || sent;
  }
  EXPECT_TRUE(hub_saw_token);
  // The log of the job never holds it either.
  EXPECT_EQ(read_file(job_folder(id) + "/log").find(kGoodToken), std::string::npos);
}

TEST_F(Downloads, CancelStopsTheJobAndRemovesOnlyItsFiles) {
  write_file(models_ / ".lumivex-download-00000000000000000000000000000000/keep", "not this job's");
  write_file(models_ / "other-model/config.json", "{}");
  hub_->set_control(R"({"rate": {"weights/model-00001.safetensors": 200000}})");
  const std::string id = start(Json{{"repo", "org/tiny"}, {"name", "cancelled"}});
  wait_until_under_way(id);
  const std::string pid = read_file(job_folder(id) + "/pid");
  EXPECT_EQ(call("cancel_download", Json{{"id", id}}), "Cancelled.");
  const Json cancelled = job(id);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the job still runs";
  // Nor does any process of its group (its lanes and curls), nor its
  // hasher, which runs in a session of its own.
  EXPECT_NE(::kill(-std::stoi(pid), 0), 0) << "a process of the job still runs";
  const ScriptOutput ps = testing_support::run_script(Server{.kind = "local"}, "ps -eo args", 10);
  EXPECT_EQ(ps.output.find(id), std::string::npos) << ps.output;
  EXPECT_FALSE(fs::exists(models_ / "cancelled"));
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{".lumivex-download-00000000000000000000000000000000"});
  EXPECT_TRUE(fs::exists(models_ / "other-model/config.json"));
  EXPECT_FALSE(fs::exists(job_folder(id) + "/token"));
  EXPECT_NE(call("cancel_download", Json{{"id", "../../etc"}}).value("error", ""), "");
}

TEST_F(Downloads, WaitsThroughAnOutageAndAfterItsProcessDiedGoesOn) {
  hub_->set_control(R"({"rate": {"weights/model-00001.safetensors": 300000}})");
  const std::string id = start(Json{{"repo", "org/tiny"}, {"name", "persistent"}});
  wait_until_under_way(id);
  // The Hub goes away: the job waits and says why, it never ends as done.
  hub_->set_control(R"({"down": true})");
  const std::string pid = read_file(job_folder(id) + "/pid");
  // Its process dies too (as in a reboot of the server): the next reading starts it again.
  ::kill(-std::stoi(pid), SIGKILL);
  const Json waiting = wait_for(id, 60s, [](const Json& e) {
    return e.contains("error") && e["error"].is_string() && e["error"].get<std::string>().starts_with("Waiting");
  });
  EXPECT_EQ(waiting["state"], "running") << waiting.dump();
  EXPECT_FALSE(fs::exists(models_ / "persistent"));
  hub_->set_control("{}");
  const Json done = wait_for(id, 120s);
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_TRUE(same_file(models_ / "persistent/weights/model-00001.safetensors",
                        hub_->file("org/tiny/weights/model-00001.safetensors")));
}

// A partial file that cannot be written (it leads to /dev/full, which
// answers as a full disk does) makes the job wait and say so, keeping what
// it has; once it can write again it goes on to the end.
TEST_F(Downloads, WaitsWhileThePartialFileCannotBeWritten) {
  hub_->set_control(R"({"rate": {"weights/model-00001.safetensors": 100000}})");
  const std::string id = start(Json{{"repo", "org/tiny"}, {"name", "unwritable"}});
  wait_until_under_way(id);
  // While the Hub is away no curl of the job writes: the partial file is
  // replaced then.
  hub_->set_control(R"({"down": true})");
  wait_for(id, 60s, [](const Json& e) {
    return e.contains("error") && e["error"].is_string() && e["error"].get<std::string>().starts_with("Waiting");
  });
  const fs::path part = models_ / (".lumivex-download-" + id + ".part/weights/model-00001.safetensors");
  ASSERT_TRUE(fs::remove(part));
  fs::create_symlink("/dev/full", part);
  hub_->set_control("{}");
  const Json waiting = wait_for(id, 90s, [](const Json& e) {
    return e.value("error", Json()).is_string() &&
           e["error"].get<std::string>().starts_with("Could not write weights/model-00001.safetensors");
  });
  EXPECT_EQ(waiting["state"], "running") << waiting.dump();
  fs::remove(part);
  const Json done = wait_for(id, 120s);
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_TRUE(done["error"].is_null()) << done.dump();
  EXPECT_TRUE(same_file(models_ / "unwritable/weights/model-00001.safetensors",
                        hub_->file("org/tiny/weights/model-00001.safetensors")));
}

// Two listings that both found a job's process gone start it twice; the
// second start finds the job's lock held and ends before it touches
// anything, so only one instance ever writes the job's files.
TEST_F(Downloads, ASecondStartOfARunningJobEndsAtOnce) {
  // Slow (half a minute for the file) until the second start has ended.
  hub_->set_control(R"({"rate": {"weights/model-00001.safetensors": 100000}})");
  const std::string id = start(Json{{"repo", "org/tiny"}, {"name", "single"}});
  wait_until_under_way(id);
  const std::string pid = read_file(job_folder(id) + "/pid");
  const ScriptOutput second =
      run_script(ssh_test_server(), "/bin/sh " + shell_quote(job_folder(id) + "/run.sh") + "; echo \"ended $?\"\n", 60);
  EXPECT_EQ(second.output, "ended 0\n");
  EXPECT_EQ(read_file(job_folder(id) + "/pid"), pid);
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0) << "the first instance stopped";
  hub_->set_control("{}");
  const Json done = wait_for(id, 90s);
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_TRUE(same_file(models_ / "single/weights/model-00001.safetensors",
                        hub_->file("org/tiny/weights/model-00001.safetensors")));
  const std::string log = read_file(job_folder(id) + "/log");
  EXPECT_EQ(log.find("started:"), log.rfind("started:")) << log;
}

// Ended jobs stay listed for 30 days: hundreds of job folders are read in
// one run, each with what its files say, and only job folders past 30 days
// are removed (not a folder that merely looks like one, nor where a link
// points).
TEST_F(Downloads, ListsHundredsOfEndedJobsAndRemovesOnlyOldJobFolders) {
  const fs::path root = remote_home_dir() + "/.cache/lumivex/downloads";
  TempDir elsewhere;
  std::vector<fs::path> made;
  struct Cleanup {
    std::vector<fs::path>& paths;
    ~Cleanup() {
      for (const fs::path& path : paths) fs::remove_all(path);
    }
  } cleanup{made};
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  const auto make_job = [&](const fs::path& folder, const std::string& state, const std::string& name) {
    made.push_back(folder);
    write_file(folder / "info", "repo=org/many\nrevision=main\nsha=" + std::string(40, 'a') + "\nname=" + name +
                                    "\ntotal=1000\nendpoint=" + hub_->endpoint() + "\nstarted=1700000000\n");
    write_file(folder / "state", state + "\n");
    write_file(folder / "done.0", "400\n");
    write_file(folder / "done.1", "not a count\n");
    write_file(folder / "error", state == "failed" ? "checksum:weights/model.safetensors\n" : "\n");
  };
  const auto job_id = [](const char* prefix, int i) {
    const std::string number = std::to_string(i);
    return prefix + std::string(30 - number.size(), '0') + number;
  };
  constexpr int kJobs = 300;
  const std::vector<std::string> states = {"done", "failed", "cancelled"};
  for (int i = 0; i < kJobs; ++i) make_job(root / job_id("e1", i), states[i % 3], "many-" + std::to_string(i));
  // Past 30 days: two jobs, a folder that is not a job's, and a link.
  for (int i = 0; i < 2; ++i) make_job(root / job_id("e2", i), states[i], "old");
  make_job(root / "not-a-job-folder", "done", "old");
  make_job(fs::path(elsewhere / "target"), "done", "old");
  const fs::path link = root / job_id("e3", 0);
  fs::create_directory_symlink(fs::path(elsewhere / "target"), link);
  made.push_back(link);
  for (const fs::path& folder : {root / job_id("e2", 0), root / job_id("e2", 1), root / fs::path("not-a-job-folder"),
                                 fs::path(elsewhere / "target")}) {
    fs::last_write_time(folder / "state", old_time);
  }

  const Json list = call("list_downloads", Json::object());
  ASSERT_TRUE(list.is_array()) << list.dump();
  std::map<std::string, Json> by_id;
  for (const Json& entry : list) by_id[entry["id"]] = entry;
  for (int i = 0; i < kJobs; ++i) {
    const auto found = by_id.find(job_id("e1", i));
    ASSERT_NE(found, by_id.end()) << "job " << i << " is not listed";
    const Json& entry = found->second;
    const std::string state = states[i % 3];
    EXPECT_EQ(entry["state"], state) << entry.dump();
    EXPECT_EQ(entry["name"], "many-" + std::to_string(i));
    EXPECT_EQ(entry["bytesTotal"], 1000);
    EXPECT_EQ(entry["bytesDone"], state == "done" ? 1000 : 400) << entry.dump();
    if (state == "failed") {
      EXPECT_NE(entry.value("error", "").find("weights/model.safetensors did not match"), std::string::npos)
          << entry.dump();
    } else {
      EXPECT_TRUE(entry["error"].is_null()) << entry.dump();
    }
  }
  EXPECT_FALSE(fs::exists(root / job_id("e2", 0)));
  EXPECT_FALSE(fs::exists(root / job_id("e2", 1)));
  EXPECT_FALSE(by_id.count(job_id("e2", 0)));
  EXPECT_TRUE(fs::exists(root / "not-a-job-folder/info"));
  EXPECT_TRUE(fs::exists(fs::path(elsewhere / "target/info")));
  EXPECT_TRUE(fs::is_symlink(link));
}

// With a real Secret Service (gnome-keyring on the test's own bus).
class DownloadsWithKeychain : public Downloads {
 protected:
  void SetUp() override {
    use_session_bus(keyring_bus(bus_));
    ensure_core_application();
    Downloads::SetUp();
  }
  std::string bus_ = "bus";
};

// Every file this computer's side wrote: the settings folder's files.
std::string settings_files_text(const std::string& dir) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) text += read_file(entry.path().string());
  }
  return text;
}

TEST_F(DownloadsWithKeychain, TheTokenIsKeptInTheKeychainAndGoesNowhereElse) {
  EXPECT_EQ(call("hub_token_status", Json::object()), (Json{{"stored", false}, {"keychainAvailable", true}}));
  const Json set = call("set_hub_token", Json{{"token", kGoodToken}});
  EXPECT_EQ(set, (Json{{"stored", true}, {"keychainAvailable", true}}));
  EXPECT_EQ(system_keychain().read(kKeyService, "hub-token").secret, kGoodToken);
  EXPECT_EQ(call("hub_token_status", Json::object()), set);

  // Kept, not used up: a preview and two downloads all send it.
  hub_->set_control(std::string(R"({"tokens": [")") + kGoodToken + R"("], "rate": {"model.safetensors": 5000}})");
  EXPECT_EQ(call("hub_preview", Json{{"repo", "org/gated"}}).value("gated", false), true);
  const std::string first = start(Json{{"repo", "org/gated"}, {"name", "kept-1"}});
  wait_until_under_way(first);
  const ScriptOutput ps = testing_support::run_script(Server{.kind = "local"}, "ps -eo args", 10);
  EXPECT_EQ(ps.output.find(kGoodToken), std::string::npos);
  hub_->set_control(std::string(R"({"tokens": [")") + kGoodToken + R"("]})");
  const std::string second = start(Json{{"repo", "org/gated"}, {"name", "kept-2"}});
  for (const std::string& id : {first, second}) {
    const Json ended = wait_for(id, 120s);
    EXPECT_EQ(ended["state"], "done") << ended.dump();
    EXPECT_EQ(ended.dump().find(kGoodToken), std::string::npos);
    EXPECT_EQ(read_file(job_folder(id) + "/log").find(kGoodToken), std::string::npos);
  }
  EXPECT_EQ(settings_files_text(config_.path()).find(kGoodToken), std::string::npos);

  // Cleared: the keychain holds it no more, and the gated file is refused.
  EXPECT_EQ(call("clear_hub_token", Json::object()), (Json{{"stored", false}, {"keychainAvailable", true}}));
  EXPECT_EQ(system_keychain().read(kKeyService, "hub-token").outcome.problem, SecretProblem::NotFound);
  const Json refused = wait_for(start(Json{{"repo", "org/gated"}, {"name", "kept-3"}}));
  EXPECT_EQ(refused["state"], "failed") << refused.dump();
}

class DownloadsWithLockedKeychain : public DownloadsWithKeychain {
 protected:
  DownloadsWithLockedKeychain() { bus_ = "locked_bus"; }
};

// A keychain that cannot take the token says so; the token is not kept
// anywhere else instead, and the error does not repeat it.
TEST_F(DownloadsWithLockedKeychain, ALockedKeychainRefusesAndKeepsNothing) {
  EXPECT_EQ(call("hub_token_status", Json::object()), (Json{{"stored", false}, {"keychainAvailable", false}}));
  const Json answer = call("set_hub_token", Json{{"token", kGoodToken}});
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_NE(answer["error"].get<std::string>().find("locked"), std::string::npos) << answer.dump();
  EXPECT_EQ(answer.dump().find(kGoodToken), std::string::npos);
  EXPECT_EQ(call("hub_token_status", Json::object())["stored"], false);
}

}  // namespace
}  // namespace lumivex
