// The product version, from the CMake project version (the one place it is
// written): the executable, the package and the page all read it from here.
#pragma once

namespace lumivex {

// "MAJOR.MINOR.PATCH", as in CMakeLists.txt's project().
const char* product_version();

}  // namespace lumivex
