/*
 * Checks the Prometheus reader on one page holding each form of the format, on single broken lines
 * placed between two good ones, on the line, page and sample bounds, and on read_prometheus_value
 * alone.
 */
#include "docker/prometheus_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lumivex {
namespace {

TEST(PrometheusText, ReadsTheFormsOfTheFormat) {
  const PromPage page = read_prometheus_text(
      "# HELP m Help with \\\\ and \\n escapes.\n"
      "# TYPE m counter\n"
      "m_total 3\n"
      "  spaced_out\t{ a = \"1\" , b=\"x\" , }\t4.5  \r\n"
      "escaped{path=\"C:\\\\dir\",quote=\"say \\\"hi\\\"\",nl=\"a\\nb\",odd=\"\\q\"} 1e3\n"
      "stamped{le=\"+Inf\"} -2 1395066363000\n"
      "with_exemplar_bucket{le=\"0.5\"} 7 # {trace_id=\"KOO5S4vxi0o\"} 0.67 1600000000.000\n"
      "nan NaN\n"
      "pinf +Inf\n"
      "ninf -Inf\n"
      "plus +12\n"
      "no_labels{} 1\n"
      "colon:name:x 2\n"
      "# EOF\n"
      "after_eof 1\n");
  // Eleven of the twelve sample lines are read: "after_eof" follows "# EOF" and is not. The
  // escapes inside the HELP comment are never read.
  ASSERT_EQ(page.samples.size(), 11u);
  EXPECT_FALSE(page.truncated);
  EXPECT_EQ(page.samples[0].name, "m_total");
  EXPECT_EQ(page.samples[0].value, 3);
  EXPECT_EQ(page.samples[1].name, "spaced_out");
  EXPECT_EQ(*page.samples[1].label("a"), "1");
  EXPECT_EQ(*page.samples[1].label("b"), "x");
  EXPECT_EQ(page.samples[1].value, 4.5);
  const PromSample& escaped = page.samples[2];
  EXPECT_EQ(*escaped.label("path"), "C:\\dir");
  EXPECT_EQ(*escaped.label("quote"), "say \"hi\"");
  EXPECT_EQ(*escaped.label("nl"), "a\nb");
  // An unknown escape keeps both its backslash and its letter.
  EXPECT_EQ(*escaped.label("odd"), "\\q");
  EXPECT_EQ(escaped.label("missing"), nullptr);
  EXPECT_EQ(escaped.value, 1000);
  EXPECT_EQ(page.samples[3].value, -2);
  // A label value stays text even when it spells a number; read_prometheus_value converts it when
  // needed.
  EXPECT_EQ(*page.samples[3].label("le"), "+Inf");
  EXPECT_EQ(page.samples[4].value, 7);
  EXPECT_TRUE(std::isnan(page.samples[5].value));
  EXPECT_EQ(page.samples[6].value, INFINITY);
  EXPECT_EQ(page.samples[7].value, -INFINITY);
  EXPECT_EQ(page.samples[8].value, 12);
  EXPECT_TRUE(page.samples[9].labels.empty());
  EXPECT_EQ(page.samples[10].name, "colon:name:x");
}

// One broken line is skipped; the lines around it still count.
TEST(PrometheusText, SkipsBrokenLinesAndKeepsTheRest) {
  // Each line breaks the format in one way: a bad start, a missing or malformed value, a broken
  // label set, a dangling escape, or a missing name.
  const char* broken[] = {
      "...",
      "9starts_with_digit 1",
      "no_value",
      "no_value{a=\"1\"}",
      "bad_value 1.2.3",
      "unclosed{a=\"1} 2",
      "unquoted{a=1} 2",
      "label_colon{a:b=\"1\"} 2",
      "dangling_escape{a=\"\\",
      "missing_brace{a=\"1\" 2",
      "double_sign ++1",
      "{a=\"1\"} 2",
  };
  for (const char* line : broken) {
    const PromPage page = read_prometheus_text(std::string("before 1\n") + line + "\nafter 2\n");
    ASSERT_EQ(page.samples.size(), 2u) << line;
    EXPECT_EQ(page.samples[0].name, "before") << line;
    EXPECT_EQ(page.samples[1].name, "after") << line;
  }
}

TEST(PrometheusText, BoundsWhatItReads) {
  // A line past the limit is skipped, and the page says it was cut.
  std::string long_line = "long{a=\"" + std::string(kMaxLineBytes, 'x') + "\"} 1\n";
  PromPage page = read_prometheus_text("a 1\n" + long_line + "b 2\n");
  ASSERT_EQ(page.samples.size(), 2u);
  EXPECT_TRUE(page.truncated);

  // A page past the limit ends at its last whole line before it.
  const std::string line = "metric_with_a_long_name{label=\"value\"} 12345\n";
  std::string huge;
  while (huge.size() <= kMaxPageBytes) huge += line;
  page = read_prometheus_text(huge);
  EXPECT_TRUE(page.truncated);
  // Only the complete lines within the cut are read, which is kMaxPageBytes divided by the line
  // length, rounded down.
  EXPECT_EQ(page.samples.size(), kMaxPageBytes / line.size());
  for (const PromSample& sample : page.samples) ASSERT_EQ(sample.value, 12345);
}

TEST(PrometheusText, ValuesAsTheFormatWritesThem) {
  EXPECT_EQ(read_prometheus_value("0.25"), 0.25);
  EXPECT_EQ(read_prometheus_value("1e-3"), 0.001);
  EXPECT_EQ(read_prometheus_value("+Inf"), INFINITY);
  EXPECT_EQ(read_prometheus_value("-Inf"), -INFINITY);
  EXPECT_TRUE(std::isnan(*read_prometheus_value("NaN")));
  // Each is rejected: empty, a lone sign, a comma, a leading blank, hex, a bare exponent, and a
  // doubled sign.
  for (const char* bad : {"", "+", "1,5", " 1", "0x10", "1e", "--1"}) {
    EXPECT_FALSE(read_prometheus_value(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumivex
