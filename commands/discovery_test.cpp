#include "commands/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "exec/quoting.h"

#include "support/fake_runner.h"
#include "support/inventory_lines.h"

namespace lumivex {
namespace {

TEST(Discovery, ParseFolderList) {
  struct Case {
    std::string output;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/m/b\n/m/A\n/m/a\n", {"A", "a", "b"}},  // stable: A printed before a
      {"/m/a\n/m/A\n", {"a", "A"}},
      {"/data/models/llama/\n////\n\n", {"llama"}},
      {"/m/huggingface\n/m/x\r\n", {"x"}},
      {"/m/ab\n/m/a\n/m/B\n", {"a", "ab", "B"}},  // prefix first, then by lower-case form
      // Equal lower-case forms keep find's order; then a name equal to the one
      // just before it goes.
      {"/m/x\n/m/x\n/m/X\n/m/x\n", {"x", "X", "x"}},
      {"plain\n", {"plain"}},
      {"/m/\xc3\x89t\xc3\xa9\n/m/\xc3\xa9t\xc3\xa9\n/m/f\n", {"f", "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_folder_list(c.output), c.expected) << c.output;
}

TEST(Discovery, ParseImageList) {
  EXPECT_EQ(parse_image_list("vllm/vllm-openai:latest\n  <none>:<none>\n\nbusybox:<none>\n  local:1  \nnocolon\n"
                             "vllm/vllm-openai:latest\n"),
            (std::vector<std::string>{"vllm/vllm-openai:latest", "local:1", "vllm/vllm-openai:latest"}));
  EXPECT_TRUE(parse_image_list("").empty());
  // Docker's API answer: each image's tags, in order; untagged images and
  // entries of another shape are passed over.
  EXPECT_EQ(parse_image_list(R"([{"Id":"sha256:1","RepoTags":["vllm/vllm-openai:latest","vllm/vllm-openai:v0.9"]},)"
                             R"({"Id":"sha256:2","RepoTags":null},{"RepoTags":["<none>:<none>"]},)"
                             R"({"RepoTags":[7,"local:1"]},"text",{"Labels":{"RepoTags":["fake:1"]}}])"
                             "\n"),
            (std::vector<std::string>{"vllm/vllm-openai:latest", "vllm/vllm-openai:v0.9", "local:1"}));
}

TEST(Discovery, RecordJsonKeepsKeyOrderAndNulls) {
  DiscoveryRecord record;
  record.folders.push_back({"a", std::nullopt, false, std::nullopt});
  record.folders.push_back({"b", "b-c", true, "http://h:8000/v1"});
  record.running.push_back({"b", "img \xc2\xb7 container b-c", std::nullopt, "b-c"});
  record.running.push_back({"m", "MLX server \xc2\xb7 port 8080", "http://127.0.0.1:8080/v1"});
  record.errors.push_back("oops");
  EXPECT_EQ(to_json(record).dump(),
            R"({"folders":[{"name":"a","container":null,"running":false,"endpoint":null},)"
            R"({"name":"b","container":"b-c","running":true,"endpoint":"http://h:8000/v1"}],)"
            R"("running":[{"name":"b","source":"img · container b-c","endpoint":null,"container":"b-c"},)"
            R"({"name":"m","source":"MLX server · port 8080","endpoint":"http://127.0.0.1:8080/v1","container":null}],)"
            R"("images":[],"errors":["oops"]})");
}

// The folder listing run by the real shell: directories and symbolic links
// (to anything, or to nothing), never files, dot entries, "huggingface" or a
// name holding a line feed; names with blanks and pattern characters as they
// are; a missing directory says so with its own status.
TEST(Discovery, FolderListingUnderTheShell) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/lvx-folders-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  for (const char* dir : {"a", "B c", "*", "[x]", "$(touch boom)", ".hidden", "huggingface", "new\nline"}) {
    fs::create_directory(root / dir);
  }
  std::ofstream(root / "file") << "x";
  fs::create_directory_symlink(root / "a", root / "link");
  fs::create_symlink(root / "nowhere", root / "dangling");
  auto run = [](const std::string& dir_word) {
    std::string output;
    FILE* shell = ::popen(("/bin/sh -c " + shell_quote(folder_list_script(dir_word)) + " 2>&1").c_str(), "r");
    if (!shell) return std::make_pair(std::string("popen failed"), -1);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, shell)) > 0;) output.append(chunk, n);
    const int status = ::pclose(shell);
    return std::make_pair(output, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  };
  const auto [listed, code] = run(shell_quote(root.string()));
  EXPECT_EQ(code, 0) << listed;
  EXPECT_EQ(parse_folder_list(listed),
            (std::vector<std::string>{"$(touch boom)", "*", "[x]", "a", "B c", "dangling", "link"}))
      << listed;
  EXPECT_FALSE(fs::exists(root / "boom"));
  const auto [missing, missing_code] = run(shell_quote((root / "none").string()));
  EXPECT_EQ(missing_code, 4);
  EXPECT_EQ(missing, "__NO_DIR__\n");
  fs::remove_all(root);
}

TEST(Discovery, LinksFoldersToTheirContainersAndReportsWhatFailed) {
  using testing::ended;
  using testing::exited;
  using testing::FakeRunner;
  using testing::inventory_output;
  constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Settings settings;
  settings.servers = {Server{kId, "gpu", "remote", " gpu-box ", 22, "me", "", "/data/models"}};
  const std::string folders = "/data/models/qwen\n/data/models/llama\n/data/models/phi\n";
  const std::string inventory = inventory_output({
      {"qwen-old", false, "8005,", "/data/models/qwen"},
      {"qwen-a", true, "8001,8009,", "/data/models/qwen/"},
      {"qwen-b", false, "8002,", "/data/models/qwen"},
      {"llama-a", false, "8003,", "/data/models/llama"},
      {"other", true, "", "/elsewhere/x", "busybox:1"},
  });
  struct Case {
    std::string label;
    ScriptOutput listing, inventory;
    std::string expected;  // the record's JSON
  };
  // The image list follows the inventory in the same part.
  const std::string with_images = inventory + "__IMAGES__ 0\nvllm/vllm-openai:latest\n";
  const std::vector<Case> cases = {
      {"served, stopped and free folders", exited(folders), exited(with_images),
       R"({"folders":[{"name":"llama","container":"llama-a","running":false,"endpoint":null},)"
       R"({"name":"phi","container":null,"running":false,"endpoint":null},)"
       R"({"name":"qwen","container":"qwen-a","running":true,"endpoint":"http://gpu-box:8001/v1"}],)"
       R"("running":[{"name":"busybox:1","source":"busybox:1 · container other","endpoint":null,"container":"other"},)"
       R"({"name":"vllm/vllm-openai:latest","source":"vllm/vllm-openai:latest · container qwen-a",)"
       R"("endpoint":"http://gpu-box:8001/v1","container":"qwen-a"}],"images":["vllm/vllm-openai:latest"],"errors":[]})"},
      {"missing folder and no docker", exited("__NO_DIR__\n", 4), exited("__NO_DOCKER__\n", 3),
       R"({"folders":[],"running":[],"images":[],)"
       R"("errors":["Model directory not found: /data/models","Docker is not available on this machine."]})"},
      // One run reads all three: where it ends, the part in progress and
      // every later one fail with it, the parts before keep their results.
      {"run ends during the listing", ended(RunEnd::TimedOut, "SSH command timed out"), exited(with_images),
       R"({"folders":[],"running":[],"images":[],"errors":["Failed to discover models: SSH command timed out",)"
       R"("Failed to discover containers: SSH command timed out"]})"},
      {"run ends during the inventory", exited("/data/models/phi\n"), ended(RunEnd::Signalled, "killed"),
       R"({"folders":[{"name":"phi","container":null,"running":false,"endpoint":null}],"running":[],"images":[],)"
       R"("errors":["Failed to discover containers: killed"]})"},
      {"connection refused before anything ran", ended(RunEnd::FailedToStart, "Unable to start SSH: x"),
       ended(RunEnd::FailedToStart, "Unable to start SSH: x"),
       R"({"folders":[],"running":[],"images":[],"errors":["Failed to discover models: Unable to start SSH: x",)"
       R"("Failed to discover containers: Unable to start SSH: x"]})"},
      // A failed image listing shows no images; the containers still count.
      {"images refused", exited("/data/models/phi\n"),
       exited("__STATUS__\n__IMAGES__ 1\npermission denied: x\n"),
       R"({"folders":[{"name":"phi","container":null,"running":false,"endpoint":null}],"running":[],)"
       R"("images":[],"errors":[]})"},
      {"a folder named like the listing's own marker", exited("/data/models/__NO_DIR__\n"),
       exited("__STATUS__\n"),
       R"({"folders":[{"name":"__NO_DIR__","container":null,"running":false,"endpoint":null}],"running":[],)"
       R"("images":[],"errors":[]})"},
      {"docker refuses", exited(folders),
       exited("permission denied while trying to connect to the Docker daemon socket\n", 4),
       R"({"folders":[{"name":"llama","container":null,"running":false,"endpoint":null},)"
       R"({"name":"phi","container":null,"running":false,"endpoint":null},)"
       R"({"name":"qwen","container":null,"running":false,"endpoint":null}],"running":[],"images":[],)"
       R"("errors":["Failed to discover containers: permission denied while trying to connect to the Docker )"
       R"(daemon socket"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRunner runner;
    runner.when("__NO_DIR__", c.listing).when("__NO_DOCKER__", c.inventory);
    AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings, runner);
    Result<DiscoveryRecord> record = discover_models(state, kId);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(to_json(*record).dump(), c.expected);
    // The listing, the inventory and the images in one run.
    EXPECT_EQ(runner.scripts().size(), 1u);
  }

  // An alias of the ssh configuration: every address names the host ssh
  // connects to, looked up once through the state's runner.
  FakeRunner runner;
  runner.when("__NO_DIR__", exited(folders)).when("__NO_DOCKER__", exited(with_images)).resolve("gpu-box", "10.0.0.5");
  AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings, runner);
  Result<DiscoveryRecord> record = discover_models(state, kId);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->folders.back().endpoint, "http://10.0.0.5:8001/v1");
  EXPECT_EQ(record->running.back().endpoint, "http://10.0.0.5:8001/v1");
  EXPECT_EQ(runner.lookups(), 1u);
}

}  // namespace
}  // namespace lumivex
