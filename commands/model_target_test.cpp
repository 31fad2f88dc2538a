/*
 * Table tests for two model-target helpers. is_valid_model_name is checked against names with
 * spaces, a leading dash, a quote and dots, all accepted, and against the empty name, "." and
 * "..", slashes, a backslash, a newline and an embedded NUL byte, all refused. model_folder_of is
 * checked on a container's mount list.
 */
#include "commands/model_target.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(ModelTarget, ValidModelNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"Qwen2.5-7B-Instruct", true}, {" spaced name ", true}, {"-dash", true}, {"it's", true},
      {"...", true},                 {"..a", true},           {"", false},      {".", false},
      {"..", false},                 {"a/b", false},          {"/", false},     {"a\\b", false},
      {"a\nb", false},               {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_model_name(c.name), c.valid) << c.name;
}

TEST(ModelTarget, ModelFolderOfContainer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> mounts;
    std::optional<std::string> expected;
  };
  // The third case has two mounts on /model, and the first in list order gives "a". A destination
  // written "/model/" does not match. Trailing slashes on a source are dropped, and a source with
  // no slash is taken whole.
  const std::vector<Case> cases = {
      {{{"/data/models/qwen", "/model"}}, "qwen"},
      {{{"/data/models/qwen///", "/model"}}, "qwen"},
      {{{"/cache", "/root/.cache"}, {"/data/a", "/model"}, {"/data/b", "/model"}}, "a"},
      {{{"/data/a", "/model/"}}, std::nullopt},
      {{{"plain", "/model"}}, "plain"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    ContainerInfo info;
    for (const auto& [source, destination] : c.mounts) info.mounts.push_back({source, destination});
    EXPECT_EQ(model_folder_of(info), c.expected);
  }
}

}  // namespace
}  // namespace lumivex
