#include "docker/vllm_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/test_paths.h"

namespace lumivex {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(testing_support::source_dir() + "/tests/fixtures/vllm-metrics/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

void expect_near(const std::optional<double>& actual, const std::optional<double>& expected, const char* what) {
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  if (expected) EXPECT_NEAR(*actual, *expected, 1e-9) << what;
}

// Pages that vLLM servers published (see each file's first line), read as
// one first reading: the rates are not known yet, the rest is.
TEST(VllmMetrics, ReadsPublishedPages) {
  struct Case {
    const char* file;
    std::optional<double> running, waiting, kv, p50, p95;
    std::optional<double> prompt, generation;
  };
  const std::optional<double> none;
  const Case cases[] = {
      // v1: interpolated inside the 0.02–0.04 and 0.06–0.08 buckets of 140 requests.
      {"v1_docs_example.txt", 8, none, none, 0.02 + 0.02 * 57 / 84, 0.06 + 0.02 * 10 / 15, none, 27453},
      // v0 names; only the CPU cache is on the page, which is not the GPU's KV cache.
      {"v0_bloom.txt", none, none, none, 0.01 + 0.01 * 106.5 / 112, 0.02 + 0.02 * (202.35 - 112) / 99, 1196, 218152},
      {"v0_metadata_only.txt", none, none, none, none, none, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const VllmReading reading = read_vllm_metrics(read_prometheus_text(fixture(c.file)));
    expect_near(reading.prompt_tokens, c.prompt, "prompt tokens");
    expect_near(reading.generation_tokens, c.generation, "generation tokens");
    ServingFigures figures;
    const VllmFigures first = figures.add(reading, 100);
    expect_near(first.requests_running, c.running, "running");
    expect_near(first.requests_waiting, c.waiting, "waiting");
    expect_near(first.kv_cache_usage, c.kv, "kv cache");
    expect_near(first.ttft_p50, c.p50, "p50");
    expect_near(first.ttft_p95, c.p95, "p95");
    EXPECT_FALSE(first.prompt_tokens_per_second);
    EXPECT_FALSE(first.generation_tokens_per_second);
  }
}

std::string page(double prompt, double generation, double fast, double total, const char* kv_name = "kv_cache_usage_perc") {
  std::ostringstream text;
  // Two engines of one server, labelled as vLLM labels them.
  for (const char* engine : {"0", "1"}) {
    text << "vllm:num_requests_running{engine=\"" << engine << "\",model_name=\"m\"} 2.0\n"
         << "vllm:num_requests_waiting{engine=\"" << engine << "\",model_name=\"m\"} 1.0\n"
         << "vllm:" << kv_name << "{engine=\"" << engine << "\",model_name=\"m\"} "
         << (engine[0] == '0' ? 0.25 : 0.75) << "\n"
         << "vllm:prompt_tokens_total{engine=\"" << engine << "\",model_name=\"m\"} " << prompt / 2 << "\n"
         << "vllm:generation_tokens_total{engine=\"" << engine << "\",model_name=\"m\"} " << generation / 2 << "\n"
         << "vllm:time_to_first_token_seconds_bucket{engine=\"" << engine << "\",le=\"0.1\",model_name=\"m\"} "
         << fast / 2 << "\n"
         << "vllm:time_to_first_token_seconds_bucket{engine=\"" << engine << "\",le=\"1.0\",model_name=\"m\"} "
         << total / 2 << "\n"
         << "vllm:time_to_first_token_seconds_bucket{engine=\"" << engine << "\",le=\"+Inf\",model_name=\"m\"} "
         << total / 2 << "\n";
  }
  return text.str();
}

VllmReading reading_of(const std::string& text) { return read_vllm_metrics(read_prometheus_text(text)); }

TEST(VllmMetrics, AddsUpTheEnginesOfOneServer) {
  for (const char* kv_name : {"kv_cache_usage_perc", "gpu_cache_usage_perc"}) {
    const VllmReading reading = reading_of(page(100, 400, 2, 4, kv_name));
    EXPECT_EQ(reading.running, 4);
    EXPECT_EQ(reading.waiting, 2);
    EXPECT_EQ(reading.kv_cache_usage, 0.5) << kv_name;
    EXPECT_EQ(reading.prompt_tokens, 100);
    ASSERT_TRUE(reading.ttft);
    EXPECT_EQ(reading.ttft->buckets.size(), 3u);
    EXPECT_EQ(reading.ttft->buckets.back().second, 4);
  }
}

TEST(VllmMetrics, RatesFromCountersSurviveARestart) {
  ServingFigures figures;
  EXPECT_FALSE(figures.add(reading_of(page(1000, 5000, 0, 0)), 10).generation_tokens_per_second);
  VllmFigures next = figures.add(reading_of(page(1200, 5400, 0, 0)), 12);
  EXPECT_EQ(next.prompt_tokens_per_second, 100);
  EXPECT_EQ(next.generation_tokens_per_second, 200);
  // The server restarted: its counters start again from zero.
  next = figures.add(reading_of(page(60, 100, 0, 0)), 14);
  EXPECT_EQ(next.prompt_tokens_per_second, 30);
  EXPECT_EQ(next.generation_tokens_per_second, 50);
  // A clock that went back starts afresh rather than dividing by a negative time.
  next = figures.add(reading_of(page(80, 120, 0, 0)), 5);
  EXPECT_FALSE(next.generation_tokens_per_second);
}

TEST(VllmMetrics, TimeToFirstTokenOfTheLastMinute) {
  ServingFigures figures;
  // Since the start: 10 fast requests and 10 slow ones.
  VllmFigures now = figures.add(reading_of(page(0, 0, 10, 20)), 0);
  EXPECT_NEAR(*now.ttft_p50, 0.1, 1e-9);
  // In the minute after, 20 slow ones more: the window sees only those.
  now = figures.add(reading_of(page(0, 0, 10, 40)), 30);
  EXPECT_NEAR(*now.ttft_p50, 0.1 + 0.9 * 0.5, 1e-9);
  EXPECT_NEAR(*now.ttft_p95, 0.1 + 0.9 * 0.95, 1e-9);
  // A quiet minute later nothing came in: the figures since the start stand.
  figures.add(reading_of(page(0, 0, 10, 40)), 80);
  now = figures.add(reading_of(page(0, 0, 10, 40)), 100);
  EXPECT_NEAR(*now.ttft_p50, 0.1 + 0.9 * (20 - 10) / 30, 1e-9);
}

TEST(VllmMetrics, QuantilesOfOddHistograms) {
  const auto q = [](double quantile, PromHistogram h) { return histogram_quantile(quantile, h); };
  EXPECT_FALSE(q(0.5, {}));
  EXPECT_FALSE(q(0.5, {{{0.1, 0}, {INFINITY, 0}}}));
  // Everything in the open bucket: the largest finite bound.
  EXPECT_EQ(q(0.5, {{{0.1, 0}, {1, 0}, {INFINITY, 5}}}), 1);
  // Counts that go down (a broken page) neither crash nor go below zero.
  const std::optional<double> odd = q(0.5, {{{0.1, 5}, {1, 2}, {2, 6}}});
  ASSERT_TRUE(odd);
  EXPECT_GE(*odd, 0);
  EXPECT_LE(*odd, 2);
  EXPECT_FALSE(q(NAN, {{{1, 1}}}));
}

}  // namespace
}  // namespace lumivex
