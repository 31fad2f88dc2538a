#include "base/uuid.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumivex {
namespace {

constexpr const char* kFirst = "0f8fad5b-d9cb-469f-a165-70867728950e";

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

}  // namespace
}  // namespace lumivex
