/*
 * Checks diagnose_vllm_log and plain_log_line with gtest in two ways. The first uses log excerpts
 * from fixture files, each carrying its expected kind, a fragment of its cause line and its fix in
 * "# name: value" header lines. The second uses inline cases for out-of-memory phases, numbers
 * carried into hints, unknown failures, rule order, prefix and control removal, and cost on huge
 * input. excerpts() turns a fixture folder into a sorted table that the two fixture tests walk.
 * expect_root_cause holds the checks every known-cause diagnosis must pass.
 */
#include "docker/vllm_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_paths.h"

namespace lumivex {
namespace {

// A log excerpt of tests/fixtures/vllm-logs: where it was posted, which cause
// it shows, a part of the line that names it, the argument that fixes it.
struct Excerpt {
  // File name, used to sort the table and in failure traces.
  std::string file;
  // Where the excerpt was posted; the fixture test requires it to be non-empty.
  std::string source;
  std::string kind;
  // A fragment that must occur in the diagnosed cause, not the whole line.
  std::string cause;
  // The expected fix as LogFix::text() writes it, "" for none.
  std::string fix;
  std::string log;
};

std::vector<Excerpt> excerpts(const std::string& folder) {
  std::vector<Excerpt> out;
  // With folder "" this is the fixtures folder itself. The iteration is not recursive, so held-out
  // logs are read only when that subfolder is asked for by name.
  const std::filesystem::path dir = testing_support::source_dir() + "/tests/fixtures/vllm-logs/" + folder;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Anything but a .log file is skipped, subfolders included.
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    Excerpt e;
    e.file = entry.path().filename().string();
    std::string line;
    std::ostringstream log;
    // Header fields are read only until the first other line; a later "# source: " line stays part
    // of the log.
    bool head = true;
    while (std::getline(in, line)) {
      // A line starting with "# name: " fills that field with the rest of the line. The || chain
      // stops at the first field that matches.
      auto field = [&](const char* name, std::string* into) {
        const std::string lead = std::string("# ") + name + ": ";
        if (!line.starts_with(lead)) return false;
        *into = line.substr(lead.size());
        return true;
      };
      if (head && (field("source", &e.source) || field("kind", &e.kind) || field("cause", &e.cause) ||
                   field("fix", &e.fix)))
        continue;
      // The first non-header line ends the header for good, even a blank one, so header lines must
      // come first.
      head = false;
      log << line << "\n";
    }
    e.log = log.str();
    out.push_back(std::move(e));
  }
  // directory_iterator gives no set order, so sorting by file name keeps the runs and the failure
  // output in the same order.
  std::sort(out.begin(), out.end(), [](const Excerpt& a, const Excerpt& b) { return a.file < b.file; });
  return out;
}

// Fixes that belong to one cause only: a hint for another cause must not
// recommend them.
const std::vector<std::pair<std::string, std::string>> kDistinctiveFixes = {
    {"--ipc=host", "shm"},
    {"--trust-remote-code", "remote-code"},
    {"--dtype half", "bfloat16"},
    {"--enforce-eager", "oom-graphs"},
    {"VLLM_WORKER_MULTIPROC_METHOD", "fork"},
};

// What must hold for any diagnosis of a known cause.
void expect_root_cause(const LogDiagnosis& found, const std::string& kind) {
  // None of these wrapper and traceback fragments may appear in a cause line. "ERROR 0" and "ERROR
  // 1" catch vLLM's level and time lead left before the message.
  for (const char* wrapper : {"Engine core initialization failed", "EngineCore failed to start", "Traceback",
                              "File \"", "ERROR 0", "ERROR 1", "Exception in worker"}) {
    EXPECT_EQ(found.cause.find(wrapper), std::string::npos) << found.cause;
  }
  // A leading "(" would mean a process prefix such as "(EngineCore_DP0 pid=9) " was not removed.
  EXPECT_FALSE(found.cause.starts_with("(")) << found.cause;
  ASSERT_TRUE(found.hint.has_value());
  // A fix owned by another cause must not be named in this hint. For a diagnosis of kind "shm",
  // for instance, --ipc=host is the only one of these allowed.
  for (const auto& [fix, owner] : kDistinctiveFixes) {
    if (kind != owner) EXPECT_EQ(found.hint->find(fix), std::string::npos) << *found.hint;
  }
}

TEST(VllmLog, RealLogsGiveTheirRootCauseRemedyAndFix) {
  const std::vector<Excerpt> table = excerpts("");
  // An empty folder fails here rather than passing with nothing checked.
  ASSERT_FALSE(table.empty());
  for (const Excerpt& e : table) {
    SCOPED_TRACE(e.file + " from " + e.source);
    ASSERT_FALSE(e.source.empty());
    const LogDiagnosis found = diagnose_vllm_log(e.log);
    EXPECT_EQ(found.kind, e.kind);
    EXPECT_NE(found.cause.find(e.cause), std::string::npos) << found.cause;
    expect_root_cause(found, e.kind);
    // An excerpt without a fix header keeps e.fix as "", and a missing fix is compared as "", so
    // it expects no fix.
    EXPECT_EQ(found.fix ? found.fix->text() : "", e.fix);
  }
}

// The share of held-out public logs (never used to write the rules) that get
// the right cause and its root-cause line.
TEST(VllmLog, HeldOutPublicLogsAreReadRightNineTimesInTen) {
  const std::vector<Excerpt> held = excerpts("held-out");
  // At least ten held-out logs, so the share below is not settled by one or two files.
  ASSERT_GE(held.size(), 10u);
  size_t right = 0;
  for (const Excerpt& e : held) {
    const LogDiagnosis found = diagnose_vllm_log(e.log);
    // A log counts as right only if kind, cause fragment and fix all match and a hint is present.
    // Wrong ones are printed rather than failed one by one.
    const bool ok = found.kind == e.kind && found.cause.find(e.cause) != std::string::npos && found.hint &&
                    (found.fix ? found.fix->text() : "") == e.fix;
    if (ok) ++right;
    else std::printf("read wrong: %s (%s): %s / %s\n", e.file.c_str(), e.source.c_str(), found.kind.c_str(),
                     found.cause.c_str());
  }
  std::printf("held-out public logs read right: %zu of %zu\n", right, held.size());
  // At least nine in ten, in integers to avoid rounding: with 20 logs, 18 must be right (180 >=
  // 180).
  EXPECT_GE(right * 10, held.size() * 9);
}

// The phase of an out-of-memory error, from the lines and traceback frames
// of vLLM around it (function names from vLLM's workers and model runner).
TEST(VllmLog, OutOfMemoryRemedyFollowsThePhase) {
  // One PyTorch out-of-memory line behind an EngineCore prefix and vLLM's level lead. Every case
  // reuses it, so only the frames before it differ.
  const std::string oom =
      "(EngineCore_DP0 pid=9) ERROR 12-17 02:31:09 [core.py:708] torch.OutOfMemoryError: CUDA out of memory. Tried "
      "to allocate 2.00 GiB. GPU 0 has a total capacity of 23.64 GiB of which 1.10 GiB is free.\n";
  // A traceback frame naming a function, printed behind the same prefix as the error.
  auto frame = [](const std::string& function) {
    return "(EngineCore_DP0 pid=9) ERROR 12-17 02:31:09 [core.py:708]   File \"/usr/local/lib/python3.12/"
           "dist-packages/vllm/v1/worker/gpu_model_runner.py\", line 2100, in " +
           function + "\n";
  };
  struct Case {
    std::string what;
    std::string log;
    std::string kind_hint;  // in the hint
    std::string fix;
  };
  // Each case puts one phase's frames before the same error: capture_model for CUDA graphs,
  // load_model for weights, profile_run for profiling, _dummy_sampler_run for the sampler, and
  // none for the general hint. Only the graph case expects a fix.
  const std::vector<Case> cases = {
      {"capturing CUDA graphs",
       "INFO 12-17 02:31:08 [gpu_model_runner.py:2326] Loading weights took 4.10 seconds\n" +
           frame("compile_or_warm_up_model") + frame("capture_model") + frame("_dummy_run") + oom,
       "capturing CUDA graphs", "--enforce-eager"},
      {"loading weights",
       "INFO 12-17 02:31:07 [gpu_model_runner.py:1953] Starting to load model /model...\n" + frame("load_model") +
           oom,
       "weights do not fit", ""},
      {"profiling after the weights",
       "INFO 12-17 02:31:08 [default_loader.py:262] Loading weights took 4.10 seconds\n" +
           frame("determine_available_memory") + frame("profile_run") + frame("_dummy_run") + oom,
       "measured a forward pass", ""},
      {"sampler warm-up", frame("_dummy_sampler_run") + oom, "warmed up the sampler", ""},
      {"no phase to be seen", oom, "ran out of memory (2.00 GiB asked, 1.10 GiB free of 23.64 GiB)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogDiagnosis found = diagnose_vllm_log(c.log);
    EXPECT_EQ(found.kind, "oom");
    // rfind at position 0 tests that the cause starts with the message, that is, that prefix,
    // level and time lead were removed.
    EXPECT_EQ(found.cause.rfind("torch.OutOfMemoryError: CUDA out of memory.", 0), 0u) << found.cause;
    ASSERT_TRUE(found.hint.has_value());
    EXPECT_NE(found.hint->find(c.kind_hint), std::string::npos) << *found.hint;
    // The amounts are expected in every phase's hint, because each branch of out_of_memory appends
    // the same numbers read from the line.
    EXPECT_NE(found.hint->find("(2.00 GiB asked, 1.10 GiB free of 23.64 GiB)"), std::string::npos) << *found.hint;
    EXPECT_EQ(found.fix ? found.fix->text() : "", c.fix);
  }
}

TEST(VllmLog, NumbersOfTheLogReachTheHint) {
  struct Case {
    std::string line;
    std::vector<std::string> in_hint;
  };
  // Each line is the whole log, and the fragments are worked from its numbers. For example, 28
  // heads over 8 GPUs list the divisors 1, 2, 4, 7, and a gpu count of 0 turns the tensor-parallel
  // message into the no-GPU hint.
  const std::vector<Case> cases = {
      {"ValueError: To serve at least one request with the models's max seq len (32768), (4.00 GiB KV cache is "
       "needed, which is larger than the available KV cache memory (1.20 GiB). Based on the available memory, the "
       "estimated maximum model length is 9824. Try increasing `gpu_memory_utilization` or decreasing "
       "`max_model_len` when initializing the engine.",
       {"at most 9824 tokens", "not 32768", "4.00 GiB needed, 1.20 GiB available", "--max-model-len to 9824"}},
      {"ValueError: User-specified max_model_len (131072) is greater than the derived max_model_len "
       "(max_position_embeddings=32768 or model_max_length=None in model's config.json).",
       {"at most 32768 tokens", "max_position_embeddings in its config.json", "131072 were asked"}},
      {"ValueError: Free memory on device cuda:0 (19.77/22.05 GiB) on startup is less than desired GPU memory "
       "utilization (0.9, 19.84 GiB). Decrease GPU memory utilization or reduce GPU memory used by other processes.",
       {"19.77 of 22.05 GiB are free", "19.84 GiB were wanted (--gpu-memory-utilization 0.9)", "to 0.87"}},
      {"ValueError: Total number of attention heads (28) must be divisible by tensor parallel size (8).",
       {"28 attention heads", "over 8 GPUs", "(1, 2, 4, 7)"}},
      {"ValueError: Bfloat16 is only supported on GPUs with compute capability of at least 8.0. Your Tesla "
       "V100-SXM2-32GB GPU has compute capability 7.0.",
       {"Tesla V100-SXM2-32GB (compute capability 7.0)", "--dtype half"}},
      {"ValueError: The quantization method awq is not supported for the current GPU. Minimum capability: 75. "
       "Current capability: 70.",
       {"(awq)", "needs compute capability 7.5, the GPU has 7.0"}},
      {"RuntimeError: please set tensor_parallel_size (8) to less than max local gpu count (1)",
       {"sees 1 GPU but the tensor-parallel size is 8", "--tensor-parallel-size to 1"}},
      {"RuntimeError: please set tensor_parallel_size (2) to less than max local gpu count (0)",
       {"sees no GPU"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LogDiagnosis found = diagnose_vllm_log(c.line);
    ASSERT_TRUE(found.hint.has_value());
    for (const std::string& part : c.in_hint) EXPECT_NE(found.hint->find(part), std::string::npos) << *found.hint;
  }
}

// An unknown error gives no kind and no fix. The cause is the last error-like line that is not a
// wrapper, and any hint sends the user to the log.
TEST(VllmLog, UnknownFailuresGiveTheLastErrorLineAndToReadTheLog) {
  const std::string wrapper =
      "(EngineCore_DP0 pid=312) ERROR 12-17 02:31:07 [core.py:708] EngineCore failed to start.\n"
      "(APIServer pid=1) Traceback (most recent call last):\n"
      "(APIServer pid=1)   File \"/usr/local/bin/vllm\", line 10, in <module>\n"
      "(APIServer pid=1) RuntimeError: Engine core initialization failed. See root cause above. "
      "Failed core proc(s): {}\n";
  struct Case {
    std::string what;
    std::string log;
    std::string cause;
    bool read_the_log;
  };
  // In the first case the KeyError line is the last error-like line before the wrapper block, so
  // it becomes the cause. A log with no error line gives its last non-blank line and no hint.
  const std::vector<Case> cases = {
      {"wrapper skipped", "INFO starting\nRuntimeError: Worker failed with error 'size_k must divisible by "
                          "BLOCK_SIZE_K', please check the stack trace above for the root cause\n"
                          "KeyError: 'model.layers.0.mlp.experts.w2_weight'\n" + wrapper,
       "KeyError: 'model.layers.0.mlp.experts.w2_weight'", true},
      {"only wrappers", wrapper, "", false},
      {"no error line: last line", "INFO 12-17 [api_server.py:1] vLLM API server version 0.10.1\n\n  \n",
       "INFO 12-17 [api_server.py:1] vLLM API server version 0.10.1", false},
      {"empty", "", "", false},
      {"only blank lines", "\n\r\n \t\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogDiagnosis found = diagnose_vllm_log(c.log);
    // For a log of wrappers alone the cause is not pinned down; only the missing kind, fix and
    // hint are checked.
    if (c.what != "only wrappers") EXPECT_EQ(found.cause, c.cause);
    EXPECT_EQ(found.kind, "");
    EXPECT_FALSE(found.fix.has_value());
    EXPECT_EQ(found.hint.has_value(), c.read_the_log);
    // Any hint given for an unknown failure must be the advice to read the container's log.
    if (found.hint) EXPECT_NE(found.hint->find("read the container's log"), std::string::npos);
  }
}

// Logs in which lines match two rules: the expected kind follows the rules' order, not the order
// of the lines. In the first case the out-of-memory line comes first yet loses to the cache-blocks
// one.
TEST(VllmLog, TheMoreSpecificCauseWins) {
  struct Case {
    std::string log;
    std::string kind;
  };
  // The disk case shows "No space left on device" going to the disk rule when no line names
  // /dev/shm. The last two cases tell Docker's host-port error from the one inside the container.
  const std::vector<Case> cases = {
      // Out of memory while allocating the cache that did not fit.
      {"torch.OutOfMemoryError: CUDA out of memory.\nValueError: No available memory for the cache blocks.\n",
       "cache-blocks"},
      // The shared-memory file system filled up: not the disk.
      {"misc/shmutils.cc:72 NCCL WARN Error: failed to extend /dev/shm/nccl-Xq1 to 9637892 bytes\n"
       "proxy.cc:1487 NCCL WARN Error while creating shared memory segment /dev/shm/nccl-Xq1 (size 9637888)\n"
       "OSError: [Errno 28] No space left on device\n",
       "shm"},
      {"OSError: [Errno 28] No space left on device: '/root/.cache/huggingface/hub/x.incomplete'\n", "disk"},
      // The driver's refusal, not the missing GPU it leads to.
      {"RuntimeError: Unexpected error from cudaGetDeviceCount(). Did you run some cuda functions before calling "
       "NumCudaDevices() that might have already set an error? Error 804: forward compatibility was attempted on "
       "non supported HW\nRuntimeError: No CUDA GPUs are available\n",
       "driver"},
      // A model configuration naming trust_remote_code=True is not a request for it.
      {"INFO 12-17 02:31:07 [core.py:74] Initializing a V1 LLM engine (v0.10.1.1) with config: "
       "trust_remote_code=True, dtype=torch.bfloat16\nValueError: No available memory for the cache blocks.\n",
       "cache-blocks"},
      // A wrapper repeating the cause still names it.
      {"(VllmWorkerProcess pid=1) ERROR 08-02 18:15:15 multiproc_worker_utils.py:226] Exception in worker "
       "VllmWorkerProcess while processing method init_device: Cannot re-initialize CUDA in forked subprocess. To "
       "use CUDA with multiprocessing, you must use the 'spawn' start method, Traceback (most recent call last):\n",
       "fork"},
      // Docker's own start error.
      {"Error response from daemon: driver failed programming external connectivity on endpoint vllm-qwen: Bind "
       "for 0.0.0.0:8001 failed: port is already allocated\n",
       "port-taken"},
      {"ERROR:    [Errno 98] error while attempting to bind on address ('0.0.0.0', 8000): address already in use\n",
       "port-in-container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const LogDiagnosis found = diagnose_vllm_log(c.log);
    EXPECT_EQ(found.kind, c.kind);
    expect_root_cause(found, c.kind);
  }
}

TEST(VllmLog, PlainLineRemovesControlsAndPrefixes) {
  struct Case {
    std::string line;
    std::string plain;
  };
  // For prefixes: stacked prefixes are all removed, while an overlong rank, a malformed pid or a
  // plain parenthesis keeps the line whole. An ISO 8601 time stamp is removed, but a bare date is
  // not. For controls: colour codes, OSC sequences ended by BEL or ESC \, a cut-off escape and DEL
  // are dropped. Tab is kept and markup is left alone.
  const std::vector<Case> cases = {
      {"(APIServer pid=1) INFO Started", "INFO Started"},
      {"  (EngineCore_DP0 pid=312)   x", "x"},
      {"(VllmWorkerProcess pid=303) (VllmWorkerProcess pid=306) ERROR x", "ERROR x"},
      {"[rank0]:   File \"x.py\"", "File \"x.py\""},
      {"[rank12345678901]: x", "[rank12345678901]: x"},
      {"2024-02-08T08:40:56.161703147Z The repository", "The repository"},
      {"2024-02-08 not a stamp", "2024-02-08 not a stamp"},
      {"(not a prefix) x", "(not a prefix) x"},
      {"(pid=) x", "(pid=) x"},
      {"(A pid=12x) y", "(A pid=12x) y"},
      {"\x1b[32mINFO\x1b[0m ok", "INFO ok"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"a\x1b[", "a"},
      {"\x1b", ""},
      {"bell\x07 and\tTab\x7f", "bell and\tTab"},
      {"<b>bold</b>", "<b>bold</b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_log_line(c.line), c.plain) << c.line;
}

// Cost checks on an 8 MiB line and a million short lines; only the results are asserted, so
// slowness shows as a long run rather than a failure.
TEST(VllmLog, LongLinesAndLongLogsStayCheap) {
  // One 8 MB line holding the message past the scanned part, and a million short lines.
  std::string huge(8u << 20, 'x');
  // The out-of-memory text sits past the part of the line that is scanned, so no kind is found.
  LogDiagnosis found = diagnose_vllm_log(huge + " CUDA out of memory\n");
  EXPECT_EQ(found.kind, "");
  // The cause stays capped near the 300 bytes the header names, even for a line of 8 MiB.
  EXPECT_LE(found.cause.size(), 304u);
  std::string many;
  for (int i = 0; i < 1000000; ++i) many += "ERROR e\n";
  many += "port is already allocated";
  // The known message is on the last line, which has no trailing newline. It is found only if a
  // final unterminated line is read after the million ERROR lines.
  EXPECT_EQ(diagnose_vllm_log(many).kind, "port-taken");
}

}  // namespace
}  // namespace lumivex
