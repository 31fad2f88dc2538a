#include "commands/startup.h"

#include "settings/platform.h"
#include "settings/settings_store.h"

namespace lumivex {

Result<std::unique_ptr<AppState>> setup_app_state(const Result<std::string>& config_dir,
                                                  void (*adjust_platform)(PlatformInfo&)) {
  if (!config_dir) return config_dir.failure();
  PlatformInfo platform = host_platform_info(*config_dir);
  if (adjust_platform) adjust_platform(platform);
  Settings settings = load_settings(*config_dir);
  return std::make_unique<AppState>(*config_dir, std::move(platform), std::move(settings));
}

}  // namespace lumivex
