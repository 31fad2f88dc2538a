#include "docker/held_inventory.h"

#include <vector>

namespace lumivex {

std::string inventory_script(const ContainerDetails& known, bool with_images, DetailsOf details) {
  std::vector<std::string> ids;
  ids.reserve(known.size());
  for (const auto& [id, details] : known) ids.push_back(id);
  return inventory_script(ids, with_images, details);
}

ContainerDetails KnownContainers::details(const std::string& server_id) const {
  std::lock_guard lock(mutex_);
  auto found = known_.find(server_id);
  return found == known_.end() ? ContainerDetails() : found->second;
}

void KnownContainers::remember(const std::string& server_id, const Inventory& inventory) {
  if (!inventory) return;
  ContainerDetails details;
  for (size_t i = 0; i < inventory.containers.size() && i < inventory.ids.size(); ++i) {
    if (details.size() == kMaxKnownIds) break;
    if (is_container_id(inventory.ids[i])) details.emplace(inventory.ids[i], inventory.containers[i]);
  }
  std::lock_guard lock(mutex_);
  known_[server_id] = std::move(details);
}

HeldInventory::HeldInventory(KnownContainers& known, std::string server_id, bool with_images, DetailsOf details)
    : known_(known), server_id_(std::move(server_id)), details_(known.details(server_id_)), needed_(details),
      script_(inventory_script(details_, with_images, details)) {}

Inventory HeldInventory::read(const ScriptOutput& run) {
  Inventory inventory = inventory_from_run(run, &details_, needed_);
  known_.remember(server_id_, inventory);
  return inventory;
}

Inventory read_inventory(Runner& runner, const Server& server, KnownContainers* known) {
  if (!known) return inventory_from_run(runner.run(server, INVENTORY_SCRIPT, kInventoryLimitSeconds));
  HeldInventory held(*known, server.id);
  return held.read(runner.run(server, held.script(), kInventoryLimitSeconds));
}

}  // namespace lumivex
