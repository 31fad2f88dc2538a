/*
 * Checks how the log tail count is clamped, and that the start, remove and folder-removal scripts
 * single-quote each word they embed, including a quote inside a folder name.
 */
#include "commands/container_control.h"

#include <gtest/gtest.h>

#include "commands/remove_model.h"
#include "commands/start_model.h"

namespace lumivex {
namespace {

TEST(ContainerControl, LogLineCountIsClamped) {
  struct Case {
    std::optional<uint32_t> tail;
    uint32_t lines;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200}, {0, 10}, {5, 10}, {10, 10}, {11, 11}, {5000, 5000}, {5001, 5000}, {9000, 5000},
      {UINT32_MAX, 5000},
  };
  // A nullopt tail prints as 0 in a failure message.
  for (const Case& c : cases) EXPECT_EQ(log_line_count(c.tail), c.lines) << c.tail.value_or(0);
}

TEST(ContainerControl, ScriptTextsQuoteEveryWord) {
  // Docker's API first, the CLI where it cannot be called or refuses.
  const std::string start = docker_start_script("qwen2-5-7b-instruct");
  // Only the end of the start script is pinned: the API call first, then the CLI as its fallback.
  EXPECT_TRUE(start.ends_with("\ndocker_api_do POST '/containers/qwen2-5-7b-instruct/start' || "
                              "docker start 'qwen2-5-7b-instruct'"))
      << start;
  // Removal is forced on both paths, with force=1 for the API and -f for the CLI.
  EXPECT_TRUE(docker_remove_script("q").ends_with("docker_api_do DELETE '/containers/q?force=1' || docker rm -f 'q'"));
  EXPECT_EQ(remove_folder_script("~/'models'", "it's {dir}"),
            "d=~/'models'; [ -d \"$d\"/'it'\\''s {dir}' ] || { echo 'Model folder not found.'; exit 2; }; "
            "rm -rf -- \"$d\"/'it'\\''s {dir}'");
}

}  // namespace
}  // namespace lumivex
