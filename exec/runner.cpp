#include "exec/runner.h"

namespace lumivex {
namespace {

// `bytes` as a size that it is more than: "32 MB" for 32 MiB, which is more
// than 32 million bytes too.
std::string size_text(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB) return std::to_string(bytes / kMiB) + " MB";
  if (bytes >= kKiB) return std::to_string(bytes / kKiB) + " KB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace

std::string output_too_large_message(size_t cap) {
  return "The server printed more than " + size_text(cap) + "; the run was stopped.";
}

}  // namespace lumivex
