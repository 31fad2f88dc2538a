/*
 * Checks parse_gpu_metrics against recorded nvidia-smi tables wrapped in hand-built script output,
 * against failing runs that must become errors for the user, and against megabyte-long lines. It
 * also checks parse_metric_number and the JSON that to_json produces. recorded reads a fixture
 * table and drops its header line. script_output places tables between the GPU and APPS markers,
 * with each query's exit status and field list written into the marker line. Each table-driven
 * test loops over its cases and prints the case's description when one fails.
 */
#include "gpu/gpu_metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gpu/gpu_text.h"
#include "support/test_paths.h"

namespace lumivex {
namespace {

// The full GPU field list; the expected device values follow this column order. A case that passes
// a shorter list stands for a driver that dropped the fields it did not know.
constexpr const char* kGpuFields =
    "index,uuid,name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,power.limit";
// Process rows in the cases follow this order: uuid, pid, process name, MiB.
constexpr const char* kAppFields = "gpu_uuid,pid,process_name,used_memory";

// A recorded table of tests/fixtures/gpu without its header line: what
// nvidia-smi printed for the query of every field.
std::string recorded(const std::string& fixture, const std::string& table) {
  // Anchored at source_dir, so the fixture path does not depend on the working directory.
  std::ifstream in(testing_support::source_dir() + "/tests/fixtures/gpu/" + fixture + "/" + table);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // With no newline, find gives npos and npos + 1 wraps to 0, so the whole text is kept; an
  // unreadable file yields "".
  return all.substr(all.find('\n') + 1);
}

// The script's output around the two query outputs.
std::string script_output(const std::string& gpu, const std::string& apps, const std::string& rest = "",
                          const std::string& gpu_fields = kGpuFields, int gpu_status = 0, int apps_status = 0) {
  // Tables are placed verbatim, so each must end in "\n" before its END marker. `rest` follows END
  // APPS, which is where the CONTAINERS and PIDS sections go.
  return "===GPU " + std::to_string(gpu_status) + " " + gpu_fields + "===\n" + gpu + "===END GPU===\n===APPS " +
         std::to_string(apps_status) + " " + kAppFields + "===\n" + apps + "===END APPS===\n" + rest;
}

using Opt = std::optional<double>;

// Arguments follow GpuDevice's field order, so reordering the struct's fields breaks every
// expected device here.
GpuDevice device(int index, std::optional<std::string> uuid, std::string name, Opt util, Opt used, Opt total,
                 Opt temp, Opt draw, Opt limit) {
  return GpuDevice{index, std::move(uuid), std::move(name), util, used, total, temp, draw, limit};
}

TEST(GpuMetrics, RecordedDriverOutputs) {
  // These uuids appear both in the fixture table and in the process rows, which is how processes
  // get GPU index 0 or 1.
  const std::string a100_0 = "GPU-4f8a3b2c-1d2e-3f40-8a9b-0c1d2e3f4a5b";
  const std::string a100_1 = "GPU-9e8d7c6b-5a49-4382-9170-a1b2c3d4e5f6";
  // Full 64-character ids, because only ids of at least that length are matched against cgroup
  // lines.
  const std::string vllm_id = std::string(64, 'a').replace(0, 12, "3f9c2b7d1e40");
  const std::string exec_id = std::string(64, 'b');
  struct Case {
    std::string what;
    std::string output;
    GpuMetrics expected;
  };
  // In the first case, 3120 and 3121 reach main process 3050 through their chains. The chain 4400
  // 3031 1 meets no main process, so 4400 is matched by the exec container's id in its cgroup
  // line. 2291 matches neither and gets no container. In the GeForce case, the 17 characters of ",
  // [Not Supported]" are cut from the row so that it has exactly the columns of the shorter field
  // list. Rows with one comma too many keep the extra text joined into the name.
  const std::vector<Case> cases = {
      {"two A100s, a host process and a vLLM container on both (its workers are children of its main "
       "process), one process started with docker exec (found by its cgroup)",
       script_output(recorded("a100-pair", "gpus.csv"),
                     a100_0 + ", 2291, /usr/bin/python3, 998\n" + a100_0 + ", 3120, python3, 40120\n" + a100_1 +
                         ", 3121, python3, 40120\n" + a100_1 + ", 4400, /usr/bin/python3, 300\n",
                     "===CONTAINERS===\n3050 " + vllm_id + " /vllm-llama-70b\n3990 " + exec_id +
                         " /notebook\n===END CONTAINERS===\n===PIDS===\n2291 1840 1\n3120 3050 3031 1\n"
                         "3121 3050 3031 1\n4400 3031 1\n"
                         "cgroup 4400 0::/system.slice/docker-" + exec_id + ".scope\n"
                         "cgroup 3120 0::/system.slice/docker-" + vllm_id + ".scope\n===END PIDS===\n"),
       {{device(0, a100_0, "NVIDIA A100-SXM4-80GB", 37, 1000, 81920, 34, 64.12, 400),
         device(1, a100_1, "NVIDIA A100-SXM4-80GB", 82, 3000, 81920, 31, 61.55, 400)},
        {{0, 2291, "/usr/bin/python3", 998, std::nullopt},
         {0, 3120, "python3", 40120, "vllm-llama-70b"},
         {1, 3121, "python3", 40120, "vllm-llama-70b"},
         {1, 4400, "/usr/bin/python3", 300, "notebook"}}}},
      {"a GeForce without power readings, on a driver that does not know power.limit",
       script_output(recorded("geforce-old-driver", "gpus.csv").replace(
                         recorded("geforce-old-driver", "gpus.csv").rfind(", [Not Supported]"), 17, ""),
                     "", "", "index,uuid,name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw"),
       {{device(0, "GPU-0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "NVIDIA GeForce RTX 3060", 5, 512, 12288, 41,
                std::nullopt, std::nullopt)},
        {}}},
      {"every memory field [N/A]; a process whose memory is [N/A] on a GPU the table does not list",
       script_output(recorded("na-memory-vllm", "gpus.csv"),
                     "GPU-6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d, 4242, /opt/venv/bin/vllm, [N/A]\n"
                     "GPU-00000000-0000-0000-0000-000000000000, 4243, /opt/venv/bin/vllm, 10\n"),
       {{device(0, "GPU-6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d", "NVIDIA GH200 480GB", 0, std::nullopt,
                std::nullopt, 36, 132.45, 900)},
        {{0, 4242, "/opt/venv/bin/vllm", std::nullopt, std::nullopt},
         {std::nullopt, 4243, "/opt/venv/bin/vllm", 10, std::nullopt}}}},
      {"older drivers: [Not Supported], N/A without brackets, CRLF line ends, names holding commas",
       script_output("0, [N/A], Tesla K80, [Not Supported], 10, 11441, N/A, 25.3, 149.00\r\n"
                     "1, GPU-x, Quadro, RTX 8000, 1, 2, 3, 4, 5, 6\r\n",
                     "GPU-x, 77, /opt/a, b/serve, 12\r\n"),
       {{device(0, std::nullopt, "Tesla K80", std::nullopt, 10, 11441, std::nullopt, 25.3, 149),
         device(1, "GPU-x", "Quadro, RTX 8000", 1, 2, 3, 4, 5, 6)},
        {{1, 77, "/opt/a, b/serve", 12, std::nullopt}}}},
      {"the process query failed: the GPUs still answer, without processes",
       script_output(recorded("a100-pair", "gpus.csv"), "Failed to query compute apps\n", "", kGpuFields, 0, 15),
       {{device(0, "GPU-4f8a3b2c-1d2e-3f40-8a9b-0c1d2e3f4a5b", "NVIDIA A100-SXM4-80GB", 37, 1000, 81920, 34, 64.12,
                400),
         device(1, "GPU-9e8d7c6b-5a49-4382-9170-a1b2c3d4e5f6", "NVIDIA A100-SXM4-80GB", 82, 3000, 81920, 31, 61.55,
                400)},
        {}}},
      {"no GPU index field: rows count from 0; junk lines and a process line with a bad pid are left out",
       script_output("Tesla T4, 7\nWARNING: infoROM is corrupted\nTesla T4, 9\n", "GPU-1, 12a, x, 3\n", "",
                     "name,utilization.gpu"),
       {{device(0, std::nullopt, "Tesla T4", 7, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt),
         device(1, std::nullopt, "Tesla T4", 9, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt)},
        {}}},
  };
  // Every case must parse. Devices and processes are compared separately, and the parsed JSON is
  // printed on a mismatch. These cases also show that an unknown uuid leaves gpuIndex empty, a bad
  // pid drops its row, and a failing process query (status 15) still yields GPUs.
  for (const Case& c : cases) {
    Result<GpuMetrics> metrics = parse_gpu_metrics(c.output, true);
    ASSERT_TRUE(metrics.has_value()) << c.what << ": " << metrics.error();
    EXPECT_EQ(metrics->gpus, c.expected.gpus) << c.what << "\n" << to_json(*metrics).dump();
    EXPECT_EQ(metrics->processes, c.expected.processes) << c.what << "\n" << to_json(*metrics).dump();
  }
}

// A missing tool, a nonzero GPU query status quoted with the tool's text, and incomplete or
// unrecognised runs prefixed "GPU query failed" must each give the exact message.
TEST(GpuMetrics, FailuresAreClearErrors) {
  struct Case {
    std::string what;
    std::string output;
    bool completed;
    std::string error;
  };
  // The same complaint fills both sections with status 9; only the first line appears in the
  // error.
  const std::string driver = "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.";
  const std::vector<Case> cases = {
      {"no nvidia-smi", "===NO NVIDIA-SMI===\n", true,
       "nvidia-smi was not found on this server. Is the NVIDIA driver installed?"},
      {"the driver fails", script_output(driver + "\n", driver + "\n", "", kGpuFields, 9, 9), true,
       "nvidia-smi failed (exit status 9): " + driver},
      {"the run timed out", "SSH command timed out", false, "GPU query failed: SSH command timed out"},
      {"ssh could not log in", "ssh: connect to host 10.0.0.9 port 22: Connection refused\n", true,
       "GPU query failed: ssh: connect to host 10.0.0.9 port 22: Connection refused"},
      {"nothing at all", "", true, "GPU query failed."},
  };
  for (const Case& c : cases) {
    Result<GpuMetrics> metrics = parse_gpu_metrics(c.output, c.completed);
    ASSERT_FALSE(metrics.has_value()) << c.what;
    EXPECT_EQ(metrics.error(), c.error) << c.what;
  }
  // A long complaint is cut, never inside a UTF-8 sequence.
  std::string long_text;
  while (long_text.size() < 5000) long_text += "é";
  // About 5000 bytes of two-byte characters under exit status 3; the error must stay under 1100
  // bytes.
  Result<GpuMetrics> cut = parse_gpu_metrics(script_output(long_text + "\n", "", "", kGpuFields, 3), true);
  ASSERT_FALSE(cut.has_value());
  EXPECT_LT(cut.error().size(), 1100u);
  // Ending in whole "é" characters before the ellipsis shows the cut fell on a character boundary;
  // on failure the last ten bytes are printed.
  EXPECT_TRUE(cut.error().ends_with("éé…")) << cut.error().substr(cut.error().size() - 10);
}

TEST(GpuMetrics, NumbersAndLinesOfAnyLength) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const std::vector<Case> numbers = {
      {"45", 45},       {"64.12", 64.12},   {"-3", -3},        {"+7", 7},        {".5", 0.5},
      {"5.", 5},        {"1e3", 1000},      {"2.5E-1", 0.25},  {"[N/A]", {}},    {"[Not Supported]", {}},
      {"", {}},         {"-", {}},          {".", {}},         {"1e", {}},       {"inf", {}},
      {"nan", {}},      {"12 MiB", {}},     {" 12", {}},       {"0x10", {}},     {"1e999", {}},
  };
  // Accepted: an optional sign, digits with an optional fraction and an optional exponent.
  // Rejected: driver markers, empty text, a lone sign or dot, a bare exponent, inf, nan, units,
  // leading space, hex and values beyond a double.
  for (const Case& c : numbers) EXPECT_EQ(parse_metric_number(c.text), c.value) << "'" << c.text << "'";

  // A megabyte of digits, of commas, of one cell: answered at once, no row
  // invented. A backtracking pattern over such lines would take quadratic
  // time or overflow the stack.
  const std::string digits(1 << 20, '7');
  // A million digits overflow a double and give no value rather than infinity.
  EXPECT_EQ(parse_metric_number(digits), std::nullopt);  // beyond a double's range
  // A megabyte-long fraction still parses, rounded to the nearest double.
  EXPECT_EQ(parse_metric_number("0." + digits), 0.7777777777777778);
  // Each line serves as both the GPU table and the process table; the parse must succeed and yield
  // no process.
  const std::vector<std::string> lines = {digits, std::string(1 << 20, ','), "0, " + std::string(1 << 20, 'x'),
                                          "===" + std::string(1 << 20, '=')};
  for (const std::string& line : lines) {
    Result<GpuMetrics> metrics = parse_gpu_metrics(script_output(line + "\n", line + "\n"), true);
    ASSERT_TRUE(metrics.has_value());
    EXPECT_TRUE(metrics->processes.empty());
  }
  // A megabyte-long name within an otherwise valid row is kept whole.
  Result<GpuMetrics> long_name =
      parse_gpu_metrics(script_output("0, GPU-1, " + std::string(1 << 20, 'n') + ", 1, 2, 3, 4, 5, 6\n", ""), true);
  ASSERT_TRUE(long_name.has_value());
  ASSERT_EQ(long_name->gpus.size(), 1u);
  EXPECT_EQ(long_name->gpus[0].name.size(), size_t(1 << 20));
}

// Readings come out as doubles (1 as 1.0), index and pid as integers, and empty values as null, in
// the documented key order.
TEST(GpuMetrics, JsonShape) {
  GpuMetrics metrics{{device(0, "GPU-1", "A", 1, 2, 3, 4, std::nullopt, 6)},
                     {{0, 9, "p", std::nullopt, "c"}, {std::nullopt, 10, "q", 5, std::nullopt}}};
  EXPECT_EQ(to_json(metrics).dump(),
            R"({"gpus":[{"index":0,"uuid":"GPU-1","name":"A","utilization":1.0,"memoryUsed":2.0,)"
            R"("memoryTotal":3.0,"temperature":4.0,"powerDraw":null,"powerLimit":6.0}],)"
            R"("processes":[{"gpuIndex":0,"pid":9,"name":"p","memory":null,"container":"c"},)"
            R"({"gpuIndex":null,"pid":10,"name":"q","memory":5.0,"container":null}]})");
}

}  // namespace
}  // namespace lumivex
