/*
 * Keeps the Hub token in the keychain through a SecretStore, and falls back to memory_ only when
 * the store reports NoKeychain. store() copies the store pointer under the mutex, and each
 * keychain call then runs with the lock released, so a slow keychain never holds mutex_. Nothing
 * the keychain holds is cached here: status reads it on every call, and for_request reads it
 * whenever no memory token is held.
 */
#include "commands/hub_token_keeper.h"

#include "commands/model_keys.h"

namespace lumivex {

namespace {

constexpr const char* kTokenKey = "hub-token";

std::string keychain_failure(const char* what, const SecretOutcome& outcome) {
  return std::string("The Hugging Face token could not be ") + what + " the keychain: " + outcome.message;
}

}  // namespace

SecretStore* HubTokenKeeper::store() {
  std::lock_guard lock(mutex_);
  return store_;
}

void HubTokenKeeper::use_store(SecretStore& store) {
  std::lock_guard lock(mutex_);
  store_ = &store;
  memory_.reset();
}

Result<HubTokenStatus> HubTokenKeeper::set(const std::string& token) {
  // The store pointer is fetched under the lock but used after it; a use_store racing with this
  // call does not redirect the write already under way.
  const SecretOutcome stored = store()->store(kKeyService, kTokenKey, token);
  std::lock_guard lock(mutex_);
  if (stored.ok()) {
    // A keychain copy wins: a memory token left from an earlier no-keychain set is dropped,
    // because for_request would otherwise serve it before the keychain's.
    memory_.reset();
    return HubTokenStatus{true, true};
  }
  if (stored.problem != SecretProblem::NoKeychain) return fail(keychain_failure("kept in", stored));
  memory_ = token;
  return HubTokenStatus{true, false};
}

Result<HubTokenStatus> HubTokenKeeper::clear() {
  {
    std::lock_guard lock(mutex_);
    // Memory is cleared first and unconditionally, so even a keychain failure below leaves no
    // in-memory token behind.
    memory_.reset();
  }
  const SecretOutcome removed = store()->remove(kKeyService, kTokenKey);
  if (removed.ok()) return HubTokenStatus{false, true};
  if (removed.problem == SecretProblem::NoKeychain) return HubTokenStatus{false, false};
  return fail(keychain_failure("removed from", removed));
}

HubTokenStatus HubTokenKeeper::status() {
  SecretStore* keychain = store();
  const SecretRead read = keychain->read(kKeyService, kTokenKey);
  if (read.outcome.ok()) return {true, true};
  // NotFound means an empty keychain; any other read failure, NoKeychain included, falls through
  // to report the memory token with keychainAvailable false.
  if (read.outcome.problem == SecretProblem::NotFound) {
    // A locked collection may only say "not found" to a lookup: whether a
    // token could be kept is what a write tells.
    return {false, keychain->check().ok()};
  }
  std::lock_guard lock(mutex_);
  return {memory_.has_value(), false};
}

Result<std::optional<std::string>> HubTokenKeeper::for_request(bool consume) {
  {
    std::lock_guard lock(mutex_);
    if (memory_) {
      std::optional<std::string> token = memory_;
      if (consume) memory_.reset();
      return token;
    }
  }
  const SecretRead read = store()->read(kKeyService, kTokenKey);
  if (read.outcome.ok()) return std::optional<std::string>(read.secret);
  // NoKeychain with no memory token counts like NotFound: the request goes without a token rather
  // than failing.
  if (read.outcome.problem == SecretProblem::NotFound || read.outcome.problem == SecretProblem::NoKeychain) {
    return std::optional<std::string>();
  }
  return fail(keychain_failure("read from", read.outcome));
}

}  // namespace lumivex
