#include "app/app_state.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

constexpr const char* kFirst = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSecond = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(NormalizeUuid, AcceptsTheStandardFormsOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", kFirst},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", kFirst},
      {"0f8fad5bd9cb469fa16570867728950e", kFirst},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", kFirst},
      {"{0F8FAD5B-d9cb-469f-A165-70867728950e}", kFirst},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", kFirst},
      {"URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E", kFirst},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"", std::nullopt},
      {"not a uuid", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},     // one digit short
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", std::nullopt},   // one digit long
      {"0f8fad5bd-9cb-469f-a165-70867728950e", std::nullopt},    // hyphen misplaced
      {"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},    // not hex
      {"0f8fad5b+d9cb+469f+a165+70867728950e", std::nullopt},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"{0f8fad5bd9cb469fa16570867728950e}", std::nullopt},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}", std::nullopt},
      {"0x8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_uuid(c.text), c.expected) << "'" << c.text << "'";
}

TEST(FindServer, FindsTheFirstServerWithTheIdInAnyFormAndAnswersBothMessages) {
  Settings settings;
  settings.servers = {Server{kFirst, "one", "local"}, Server{kSecond, "two", "remote"},
                      Server{kSecond, "duplicate", "remote"}};
  AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings);
  struct Case {
    std::string id;
    std::string name;   // expected server name, or
    std::string error;  // expected error text
  };
  const std::vector<Case> cases = {
      {kFirst, "one", ""},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "one", ""},
      {"0f8fad5bd9cb469fa16570867728950e", "one", ""},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "one", ""},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "one", ""},
      {kSecond, "two", ""},  // the first of two servers with one id
      {"a9b8c7d6-0000-4000-8000-000000000000", "", "Server not found. Add one in Settings."},
      {"", "", "Invalid server id."},
      {"one", "", "Invalid server id."},
      {"0f8fad5b-d9cb-469f-a165", "", "Invalid server id."},
  };
  for (const Case& c : cases) {
    Result<Server> found = find_server(state, c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(found.has_value()) << c.id << ": " << found.error();
      EXPECT_EQ(found->name, c.name) << c.id;
    } else {
      ASSERT_FALSE(found.has_value()) << c.id;
      EXPECT_EQ(found.error(), c.error) << c.id;
    }
  }
}

TEST(FindServer, ACopyTakenBeforeASaveKeepsItsRecord) {
  Settings settings;
  settings.servers = {Server{kFirst, "before", "local"}};
  AppState state("/nonexistent", PlatformInfo{"linux", "", false, false}, settings);
  Result<Server> copy = find_server(state, kFirst);
  state.replace_settings(Settings{});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->name, "before");
  EXPECT_EQ(find_server(state, kFirst).error(), "Server not found. Add one in Settings.");
}

}  // namespace
}  // namespace lumivex
