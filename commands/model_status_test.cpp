#include "commands/model_status.h"

#include <gtest/gtest.h>

#include "settings/platform.h"
#include "support/test_folder.h"

namespace lumivex {
namespace {

using testing_support::TestFolder;

ModelStatus status(const std::string& name, ModelState state, std::optional<int64_t> seconds = std::nullopt) {
  ModelStatus s;
  s.name = name;
  s.state = state;
  s.seconds = seconds;
  if (state == ModelState::Failed) {
    s.detail = "Exited with status 1: boom";
    s.hint = "Do this.";
  }
  return s;
}

TEST(ModelCheck, OkOnlyForReadyModels) {
  using S = ModelState;
  struct Case {
    std::string what;
    std::vector<ModelStatus> statuses;
    CheckResult expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {false, "No model container running"}},
      {"stopped only", {status("a", S::Stopped)}, {false, "No model container running"}},
      {"ready", {status("b", S::Ready), status("a", S::Ready), status("c", S::Stopped)}, {true, "b, a", "ready"}},
      {"loading", {status("a", S::Loading, 130), status("c", S::Stopped)}, {false, "Loading a (2 min)", "loading"}},
      {"failed", {status("a", S::Failed)}, {false, "a failed. Exited with status 1: boom Do this.", "failed"}},
      {"two failed", {status("a", S::Failed), status("b", S::Failed)},
       {false, "a failed. Exited with status 1: boom Do this. (also failed: b)", "failed"}},
      {"key refused, not failed", {status("k", S::Refused)}, {false, "k (key refused). ", "failed"}},
      {"key refused after a failure", {status("a", S::Failed), status("k", S::Refused)},
       {false, "a failed. Exited with status 1: boom Do this. (also failed: k (key refused))", "failed"}},
      {"loading beats failed", {status("a", S::Failed), status("b", S::Loading)},
       {false, "Loading b; failed: a", "loading"}},
      {"ready with others", {status("a", S::Failed), status("b", S::Loading, 5), status("r", S::Ready)},
       {true, "r; loading: b (0 min); failed: a", "ready"}},
  };
  for (const Case& c : cases) EXPECT_EQ(model_check_result(c.statuses), c.expected) << c.what;
}

TEST(ModelCheck, StatusJson) {
  TestFolder tmp;
  AppState state{tmp / "settings", host_platform_info(tmp / "settings"), Settings{}};
  Server local;
  local.kind = "local";
  ModelStatus ready = status("m", ModelState::Ready, 42);
  ready.port = 8001;
  EXPECT_EQ(to_json(state, local, ready).dump(),
            R"({"state":"ready","detail":"","hint":null,"cause":null,"fix":null,"endpoint":"http://127.0.0.1:8001/v1","seconds":42,"exitCode":null})");
  ModelStatus loading = status("m", ModelState::Loading);
  loading.port = 8001;
  EXPECT_EQ(to_json(state, local, loading)["endpoint"], Json(nullptr));
  EXPECT_EQ(to_json(state, local, status("m", ModelState::Failed))["hint"], "Do this.");
}

}  // namespace
}  // namespace lumivex
