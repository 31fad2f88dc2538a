#include "base/version.h"

namespace lumivex {

// LUMIVEX_VERSION is defined for this file only (base/CMakeLists.txt).
const char* product_version() { return LUMIVEX_VERSION; }

}  // namespace lumivex
