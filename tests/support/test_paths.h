// Where the test hosts of this run keep their state (written by tests/hosts/up.sh).
#pragma once

#include <string>

namespace lumivex::testing_support {

inline std::string test_state_dir() { return LUMIVEX_TEST_STATE_DIR; }
inline std::string source_dir() { return LUMIVEX_SOURCE_DIR; }

}  // namespace lumivex::testing_support
