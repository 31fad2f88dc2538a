#include "commands/startup.h"

#include "settings/platform.h"
#include "settings/settings_store.h"

#include <thread>

namespace lumivex {

Result<std::unique_ptr<AppState>> setup_app_state(const Result<std::string>& config_dir,
                                                  void (*adjust_platform)(PlatformInfo&)) {
  if (!config_dir) return config_dir.failure();
  PlatformInfo platform = host_platform_info(*config_dir);
  if (adjust_platform) adjust_platform(platform);
  StartSettings start = read_start_settings(*config_dir);
  // A first start writes its settings on a thread of its own: the flush to
  // disk can take from milliseconds to a second under disk load, and the
  // window need not wait for it. The write stays atomic (a temporary file
  // renamed into place), and a save made meanwhile wins over it.
  if (start.write_needed) {
    std::thread([dir = *config_dir, start] { (void)write_start_settings(dir, start); }).detach();
  }
  return std::make_unique<AppState>(*config_dir, std::move(platform), std::move(start.settings));
}

}  // namespace lumivex
