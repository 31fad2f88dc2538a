// The details of each server's containers held between inventories, so that
// an inventory inspects only containers it has not seen, and the reading of
// one inventory with them: HeldInventory for a script joined with others,
// read_inventory for a run of its own.
//
// KnownContainers locks itself and is safe to share between threads; a
// HeldInventory belongs to the one call that reads it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "docker/inventory.h"
#include "docker/inventory_script.h"
#include "exec/runner.h"
#include "settings/settings.h"

namespace lumivex {

// inventory_script for the ids of `known`.
std::string inventory_script(const ContainerDetails& known, bool with_images = false,
                             DetailsOf details = DetailsOf::All);

// What each server's last inventory read, by full container id, so that the
// next inventory inspects only containers it has not seen: a container's
// image, port bindings, mounts and command never change. At most
// kMaxKnownIds per server. Thread-safe.
class KnownContainers {
 public:
  ContainerDetails details(const std::string& server_id) const;
  // Keeps the containers of a successful inventory that carry their id, in
  // place of what was kept before.
  void remember(const std::string& server_id, const Inventory& inventory);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ContainerDetails> known_;
};

// One inventory of a server read with what `known` holds of it: the script
// to run (alone, or joined with other scripts), and the reading of its
// output, which is then kept in `known` (a container read from the list
// alone, with DetailsOf::Running, is not).
class HeldInventory {
 public:
  HeldInventory(KnownContainers& known, std::string server_id, bool with_images = false,
                DetailsOf details = DetailsOf::All);
  const std::string& script() const { return script_; }
  Inventory read(const ScriptOutput& run);

 private:
  KnownContainers& known_;
  std::string server_id_;
  ContainerDetails details_;
  DetailsOf needed_;
  std::string script_;
};

// Runs INVENTORY_SCRIPT on `server` through `runner` (limit
// kInventoryLimitSeconds) and reads it with inventory_from_run. With
// `known`, the script is told the containers held there, whose details come
// from it, and what the run read is kept in it. Commands that read more in
// the same run join the script with their other scripts and read their part
// with HeldInventory.
Inventory read_inventory(Runner& runner, const Server& server, KnownContainers* known = nullptr);

}  // namespace lumivex
