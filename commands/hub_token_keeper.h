// Where the Hugging Face token for gated and private repositories lives: the
// operating system's keychain (service kKeyService, key "hub-token"), read
// each time a Hub request needs it, so that a token changed or removed in the
// keychain counts at once. When this computer has no keychain at all (no
// Secret Service), a token given is kept in this process's memory only, and
// only until the next download takes it: the page asks for it each time.
// The token is never written to the settings, a log or an answer to the page,
// and no error text repeats it.
//
// Thread-safety: every function may be called from any thread at once; the
// lock is never held while the keychain works.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "exec/keychain.h"

namespace lumivex {

struct HubTokenStatus {
  bool stored = false;             // a token is kept (keychain, or memory without one)
  bool keychainAvailable = false;  // the keychain answers and can keep it
};

class HubTokenKeeper {
 public:
  explicit HubTokenKeeper(SecretStore& store = system_keychain()) : store_(&store) {}
  HubTokenKeeper(const HubTokenKeeper&) = delete;
  HubTokenKeeper& operator=(const HubTokenKeeper&) = delete;

  // Puts another store in place (tests); forgets a token held in memory.
  void use_store(SecretStore& store);

  // Keeps `token` (already checked): in the keychain, or in memory when there
  // is no keychain. Error: the keychain exists but cannot take it (locked,
  // refused, no answer), in words that name the keychain, never the token.
  Result<HubTokenStatus> set(const std::string& token);

  // Removes the token from the keychain and from memory.
  Result<HubTokenStatus> clear();

  HubTokenStatus status();

  // The token a Hub request should send, or nullopt when there is none.
  // With `consume`, a token held in memory (no keychain) is given up, so the
  // next download asks again. Error: the keychain failed in a way the user
  // must hear about.
  Result<std::optional<std::string>> for_request(bool consume);

 private:
  SecretStore* store();
  std::mutex mutex_;
  SecretStore* store_;
  std::optional<std::string> memory_;
};

}  // namespace lumivex
