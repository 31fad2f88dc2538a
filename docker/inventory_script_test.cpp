#include "docker/inventory_script.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace lumivex {
namespace {

// The ids handed back to the server: only full ids go into the script, and
// never so many that the script stops fitting in one command-line word.
TEST(Inventory, KnownIdsInTheScript) {
  const std::string id(64, 'a');
  const std::string script = inventory_script({id, "'; reboot; '", std::string(64, 'A'), id.substr(1), id + "0"});
  EXPECT_EQ(script, "known='" + id + "'\n" + INVENTORY_SCRIPT);
  EXPECT_EQ(inventory_script({"x"}), INVENTORY_SCRIPT);

  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i);
    many.push_back(hex);
  }
  const std::string long_script = inventory_script(many);
  EXPECT_LT(long_script.size(), size_t(120 * 1024));
  EXPECT_NE(long_script.find(many[kMaxKnownIds - 1]), std::string::npos);
  EXPECT_EQ(long_script.find(many[kMaxKnownIds]), std::string::npos);
}

}  // namespace
}  // namespace lumivex
