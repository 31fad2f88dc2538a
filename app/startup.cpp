#include "app/startup.h"

#include "settings/platform.h"
#include "settings/settings_store.h"

namespace lumivex {

Result<std::unique_ptr<AppState>> setup_app_state(const Result<std::string>& config_dir) {
  if (!config_dir) return fail(config_dir.error());
  Settings settings = load_settings(*config_dir);
  return std::make_unique<AppState>(*config_dir, host_platform_info(*config_dir), std::move(settings));
}

}  // namespace lumivex
