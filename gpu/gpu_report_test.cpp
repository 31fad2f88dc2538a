/*
 * These tests check parse_nvidia_report, which turns the NVIDIA script's output into a GPU name, a
 * memory line and raw text. That output has GPU, APPS and SMI sections, each between a start and
 * an end marker. nvidia_output builds the marked output from three tool texts. fixture_output
 * fills it from recorded files under the source tree. The cases cover recorded outputs, edge
 * cases, very long lines, the rule for the table's figure and how gpu_section cuts a section out.
 */
#include "gpu/gpu_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/test_paths.h"

namespace lumivex {
namespace {

// Reads a whole file into a string; a file that cannot be opened yields an empty string, and the
// fixtures then fail on their expected names.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the NVIDIA script prints around the three tool outputs.
std::string nvidia_output(const std::string& gpu, const std::string& apps, const std::string& smi) {
  // Each section's text sits directly after its start line, so it should end in a newline to keep
  // the end marker on its own line; an empty text gives "===APPS===\n===END APPS===\n".
  return "===GPU===\n" + gpu + "===END GPU===\n===APPS===\n" + apps + "===END APPS===\n===SMI===\n" + smi +
         "===END SMI===\n";
}

// The output the NVIDIA script gives with a recorded fixture folder.
std::string fixture_output(const std::string& fixture) {
  // Each fixture folder holds one file per query: query-gpu.txt, query-apps.txt and smi.txt.
  const std::string dir = testing_support::source_dir() + "/tests/fixtures/gpu/" + fixture + "/";
  return nvidia_output(slurp(dir + "query-gpu.txt"), slurp(dir + "query-apps.txt"), slurp(dir + "smi.txt"));
}

// Several GPU lines give names joined by ", " and used and total memory summed ("3.9 / 160.0 GiB
// used" for two 80 GB cards). A driver failure gives "Unknown" and "GPU query failed".
TEST(GpuReport, NvidiaRecordedOutputs) {
  struct Case {
    std::string fixture;
    std::string name;
    std::string memory;
  };
  const std::vector<Case> cases = {
      {"a100-pair", "NVIDIA A100-SXM4-80GB, NVIDIA A100-SXM4-80GB", "3.9 / 160.0 GiB used"},
      {"na-memory-vllm", "NVIDIA GH200 480GB", "2.0 GiB vLLM / 2.0 GiB process total"},
      {"table-fallback", "NVIDIA L4", "8.0 GiB vLLM / 8.0 GiB process total"},
      {"driver-failure", "Unknown", "GPU query failed"},
  };
  for (const Case& c : cases) {
    const std::string output = fixture_output(c.fixture);
    GpuReport report = parse_nvidia_report(output);
    EXPECT_EQ(report.name, c.name) << c.fixture;
    EXPECT_EQ(report.memory, c.memory) << c.fixture;
    // raw must equal the SMI section exactly as gpu_section cuts it, so even the failing-driver
    // fixture keeps its non-empty tool text.
    EXPECT_EQ(report.raw, gpu_section(output, "SMI")) << c.fixture;
    EXPECT_FALSE(report.raw.empty()) << c.fixture;
  }
}

TEST(GpuReport, NvidiaEdgeCases) {
  // A process-table row in nvidia-smi's layout whose figure, 8192MiB, is 8.0 GiB and whose process
  // name contains "VLLM" in capitals.
  const std::string table_row = "|    0   N/A  N/A      3131      C   VLLM::Worker                 8192MiB |\n";
  struct Case {
    std::string what;
    std::string output;
    std::string name;
    std::string memory;
    std::string raw;  // "" : not checked
  };
  // Worked rules: 1024 + 512 MiB gives 1.5 GiB in total, of which the 1024 MiB of VLLM::EngineCore
  // count as vLLM. Apps lines with [N/A], two fields or "1e3x" are all skipped. A GPU total of 0
  // falls through to the process figures. A table row counts only below a "Processes:" line, and
  // only when the apps query counted nothing. A failed run's raw text is its message with the CR
  // LF trimmed. When the GPU start marker has no end marker, the name is "Unknown" but the apps
  // section is still read.
  const std::vector<Case> cases = {
      {"apps name test ignores case",
       nvidia_output("NVIDIA H100, [N/A], [N/A]\n", "1, VLLM::EngineCore, 1024\n2, python3, 512\n", ""),
       "NVIDIA H100", "1.0 GiB vLLM / 1.5 GiB process total", ""},
      {"processes without vllm", nvidia_output("NVIDIA H100, [N/A], [N/A]\n", "1, python3, 512\n", ""),
       "NVIDIA H100", "0.5 GiB process total", ""},
      {"bad apps lines are skipped",
       nvidia_output("NVIDIA H100, x, y\n", "1, vllm, [N/A]\n2, vllm\n3, vllm, 1e3x\n", ""), "NVIDIA H100",
       "0.0 GiB used by processes", ""},
      {"zero total falls through to processes", nvidia_output("G, 0, 0\n", "1, vllm, 2048\n", ""), "G",
       "2.0 GiB vLLM / 2.0 GiB process total", ""},
      {"row above Processes: not counted", nvidia_output("G, [N/A], [N/A]\n", "", table_row + "| Processes: |\n"),
       "G", "0.0 GiB used by processes", ""},
      {"row below Processes: counted", nvidia_output("G, [N/A], [N/A]\n", "", "| Processes: |\n" + table_row),
       "G", "8.0 GiB vLLM / 8.0 GiB process total", ""},
      {"table ignored when the apps query counted",
       nvidia_output("G, [N/A], [N/A]\n", "1, python3, 1024\n", "| Processes: |\n" + table_row), "G",
       "1.0 GiB process total", ""},
      {"table figure with CRLF and fraction",
       nvidia_output("G, [N/A], [N/A]\n", "", "Processes:\r\n| 0 C other 1536.5MiB\r\n"), "G",
       "1.5 GiB process total", ""},
      {"tool missing",
       nvidia_output("bash: line 2: nvidia-smi: command not found\n", "",
                     "bash: line 8: nvidia-smi: command not found\n"),
       "Unknown", "GPU query failed", "bash: line 8: nvidia-smi: command not found"},
      {"name-only lines still count", nvidia_output("Tesla T4\nTesla T4, 10\n", "", ""), "Tesla T4, Tesla T4",
       "0.0 GiB used by processes", ""},
      {"start marker without its end",
       "===GPU===\nNVIDIA A100, 1024, 2048\n===APPS===\n1, vllm, 1024\n===END APPS===\n", "Unknown",
       "1.0 GiB vLLM / 1.0 GiB process total", ""},
      {"failed run", "SSH command timed out", "Unknown", "GPU query failed", "SSH command timed out"},
      {"unreachable host", "ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n", "Unknown",
       "GPU query failed", "ssh: connect to host 127.0.0.1 port 1: Connection refused"},
      // 0.25 and 0.75 GiB are exact ties; 0.05 (51.2 MiB) lies just above one.
      {"tie rounds to even down", nvidia_output("G, 256, 1024\n", "", ""), "G", "0.2 / 1.0 GiB used", ""},
      {"tie rounds to even up", nvidia_output("G, 768, 1024\n", "", ""), "G", "0.8 / 1.0 GiB used", ""},
      {"no tie", nvidia_output("G, 51.2, 1024\n", "", ""), "G", "0.1 / 1.0 GiB used", ""},
      {"table figure after a dotted word", nvidia_output("G, [N/A], [N/A]\n", "", "Processes:\n| a.1536.5MiB |\n"), "G",
       "1.5 GiB process total", ""},
      // Lines of a megabyte (a pattern that backtracks overflowed the stack on
      // a few hundred kilobytes of digits).
      {"long digit runs", nvidia_output("G, " + std::string(1 << 20, '7') + ", 1024\n", "",
                                        "Processes:\n" + std::string(1 << 20, '7') + "\n| 0 vllm " +
                                            std::string(1 << 20, '1') + "MiB\n| 0 vllm 512MiB |\n"),
       "G", "0.5 GiB vLLM / 0.5 GiB process total", ""},
  };
  // raw is compared only for cases that give an expected raw text.
  for (const Case& c : cases) {
    GpuReport report = parse_nvidia_report(c.output);
    EXPECT_EQ(report.name, c.name) << c.what;
    EXPECT_EQ(report.memory, c.memory) << c.what;
    if (!c.raw.empty()) EXPECT_EQ(report.raw, c.raw) << c.what;
  }
}

// Each case must finish with the name "G". Memory is compared only where an expected line is
// given; the huge-number field checks the name alone.
TEST(GpuReport, VeryLongLinesAreReadInOnePass) {
  // Fields and table rows of about 100 KB: once a stack overflow or a
  // quadratic search, now a plain answer.
  const size_t n = 100000;
  // 100000 bytes per field or run.
  const std::string digits(n, '9'), spaces(n, ' ');
  struct Case {
    std::string what;
    std::string output;
    std::string memory;
  };
  // "1.<digits>e" ends in an exponent with no digits, so it is not a number and gives no figure. A
  // row of digits with no MiB counts nothing. Leading zeros before 2048MiB still read as 2048,
  // which is 2.0 GiB.
  const std::vector<Case> cases = {
      {"a huge number field", nvidia_output("G, " + digits + ", " + digits + "\n", "", ""), ""},
      {"a number field with a long fraction", nvidia_output("G, 1." + digits + "e, 1024\n", "", ""),
       "0.0 GiB used by processes"},
      {"spaces in the table", nvidia_output("G, [N/A], [N/A]\n", "", "Processes:\n|" + spaces + "1024MiB" + spaces +
                                                                          "|" + spaces + "\n"),
       "1.0 GiB process total"},
      {"digits in the table", nvidia_output("G, [N/A], [N/A]\n", "", "Processes:\n| " + digits + " x\n"),
       "0.0 GiB used by processes"},
      {"digits before MiB", nvidia_output("G, [N/A], [N/A]\n", "", "Processes:\n| " + std::string(n, '0') +
                                                                        "2048MiB |\n"),
       "2.0 GiB process total"},
      {"many MiB", nvidia_output("G, [N/A], [N/A]\n", "", [&] {
         // Repeats " 1MiB 2.5.5" until the row is at least n bytes long, then ends it with one
         // more figure.
         std::string row = "Processes:\n|";
         while (row.size() < n) row += " 1MiB 2.5.5";
         return row + " 3.5MiB\n";
       }()),
       "0.0 GiB process total"},
  };
  for (const Case& c : cases) {
    GpuReport report = parse_nvidia_report(c.output);
    EXPECT_EQ(report.name, "G") << c.what;
    if (!c.memory.empty()) EXPECT_EQ(report.memory, c.memory) << c.what;
  }
}

TEST(GpuReport, TableFiguresAsBefore) {
  // The figure right before a final "MiB" with only blanks and one "|" after.
  struct Case {
    std::string row;
    std::string memory;
  };
  // Only the last figure counts: "9MiB x 1024MiB" gives 1.0. Two bars after it, a space before MiB
  // or "512.MiB" count nothing. ".512MiB" reads as 0.5 GiB. "v1536.5MiB" takes the figure after
  // the letter and treats tabs as blanks, giving 1.5.
  const std::vector<Case> cases = {
      {"| 0 C vllm 1024MiB |", "1.0 GiB vLLM / 1.0 GiB process total"},
      {"| 0 C x 1024MiB", "1.0 GiB process total"},
      {"| 0 C x 1024MiB | |", "0.0 GiB used by processes"},
      {"| 0 C x 1024 MiB |", "0.0 GiB used by processes"},
      {"| 0 C x 1.2.512MiB |", "0.0 GiB process total"},
      {"| 0 C x v1536.5MiB\t|\t", "1.5 GiB process total"},
      {"| 0 C x .512MiB |", "0.5 GiB process total"},
      {"| 0 C x 512.MiB |", "0.0 GiB used by processes"},
      {"| 0 C 9MiB x 1024MiB |", "1.0 GiB process total"},
  };
  for (const Case& c : cases) {
    // The apps section is empty and the GPU memory is [N/A], so the table row under "Processes:"
    // is the only source of a figure.
    GpuReport report = parse_nvidia_report(nvidia_output("G, [N/A], [N/A]\n", "", "Processes:\n" + c.row + "\n"));
    EXPECT_EQ(report.memory, c.memory) << c.row;
  }
}

// gpu_section returns the trimmed text between the first start marker and its end marker. It
// returns "" when the end marker is missing or comes only before the start.
TEST(GpuReport, SectionCut) {
  EXPECT_EQ(gpu_section("x===GPU===\n a \n===END GPU===\n===GPU===b===END GPU===", "GPU"), "a");
  EXPECT_EQ(gpu_section("===GPU===\na\n", "GPU"), "");
  EXPECT_EQ(gpu_section("===END GPU===\n===GPU===\na", "GPU"), "");
  // Trimming also removes the non-ASCII spaces U+00A0, U+3000 and U+2003 around the text.
  EXPECT_EQ(gpu_section("===SMI===\u00a0\u3000a b\u2003\n===END SMI===", "SMI"), "a b");
}

}  // namespace
}  // namespace lumivex
