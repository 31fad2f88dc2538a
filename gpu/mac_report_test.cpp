/*
 * These tests check the Mac readers on hand-written runs of the query. They cover the chipset
 * name, unified memory rounded to whole GiB, raw trimming, JSON field order and the metrics built
 * from the same output.
 */
#include "gpu/mac_report.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(MacReport, ChipsetAndUnifiedMemory) {
  const std::string display =
      "Graphics/Displays:\n\n    Apple M2 Max:\n\n      Chipset Model: Apple M2 Max\n      Type: GPU\n"
      "      Bus: Built-In\n      Total Number of Cores: 38\n";
  struct Case {
    std::string what;
    std::string output;
    std::string name;
    std::string memory;
  };
  // 2684354560 bytes is 2.5 GiB and 3758096384 bytes is 3.5 GiB; both are exact ties and round to
  // the even neighbour, giving 2 and 4. A timed-out run has neither a chipset nor a marker.
  const std::vector<Case> cases = {
      {"16 GiB", display + "===MEM===\n17179869184\n", "Apple M2 Max", "16 GiB unified memory"},
      {"first chipset wins", display + "      Chipset Model: Other\n===MEM===\n68719476736\n", "Apple M2 Max",
       "64 GiB unified memory"},
      {"no chipset line", "Graphics/Displays:\n===MEM===\n8589934592", "Apple GPU", "8 GiB unified memory"},
      {"empty chipset", "  Chipset Model:   \n===MEM===\n8589934592", "", "8 GiB unified memory"},
      {"sysctl error", display + "===MEM===\nsysctl: unknown oid 'hw.memsize'\n", "Apple M2 Max",
       "Unable to query unified memory"},
      {"tie to even down", "===MEM===\n2684354560", "Apple GPU", "2 GiB unified memory"},
      {"tie to even up", "===MEM===\n3758096384", "Apple GPU", "4 GiB unified memory"},
      {"timed out", "Local command timed out", "Apple GPU", "Unable to query unified memory"},
  };
  for (const Case& c : cases) {
    GpuReport report = parse_mac_report(c.output);
    EXPECT_EQ(report.name, c.name) << c.what;
    EXPECT_EQ(report.memory, c.memory) << c.what;
  }
  GpuReport report = parse_mac_report("\n" + display + "===MEM===\n17179869184\n");
  // raw is the whole output with its leading and trailing newlines trimmed.
  EXPECT_EQ(report.raw, display + "===MEM===\n17179869184");
  // The JSON form starts with the name and then the memory key.
  EXPECT_EQ(to_json(report).dump().substr(0, 31), R"({"name":"Apple M2 Max","memory")");
}

TEST(MacReport, UnifiedMemoryAsOneGpu) {
  const std::string report =
      "Graphics/Displays:\n\n    Apple M2 Max:\n\n      Chipset Model: Apple M2 Max\n      Type: GPU\n"
      "===MEM===\n68719476736\n";
  Result<GpuMetrics> mac = parse_mac_metrics(report, true);
  ASSERT_TRUE(mac.has_value());
  GpuDevice expected;
  expected.name = "Apple M2 Max";
  // 64 GiB of unified memory is 65536 MiB.
  expected.memoryTotal = 65536;
  EXPECT_EQ(mac->gpus, std::vector<GpuDevice>{expected});
  EXPECT_TRUE(mac->processes.empty());
  // A completed run whose tools both failed still yields one GPU, with the default name and no
  // memory total.
  Result<GpuMetrics> unknown = parse_mac_metrics("system_profiler: not found\n===MEM===\nsysctl: unknown oid\n", true);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->gpus.at(0).name, "Apple GPU");
  EXPECT_EQ(unknown->gpus.at(0).memoryTotal, std::nullopt);
  // A run that did not complete returns an error and no metrics.
  EXPECT_EQ(parse_mac_metrics("Local command timed out", false).error(), "GPU query failed: Local command timed out");
}

}  // namespace
}  // namespace lumivex
