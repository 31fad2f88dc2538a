// Secrets in the operating system's keychain, by service and key: the Secret
// Service (or KWallet) on Linux and the Keychain on macOS, through QtKeychain.
// A secret is never written anywhere else: there is no plain-text fallback,
// and a keychain that cannot be used is an outcome the caller sees (no
// keychain at all, a locked collection, access refused, no answer in time),
// never a silent downgrade.
//
// SecretStore is the seam: commands reach secrets through it, tests may put
// a MemorySecretStore in its place. Outcome messages name the service and the
// key, never the secret.
//
// Thread-safety: every function may be called from any thread at once. The
// system keychain runs every operation in one thread of its own (libsecret
// answers in the thread that first used it) and the caller gives up after the
// time limit, so no caller waits longer than that; it needs a
// QCoreApplication to exist.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace lumivex {

// Why an operation did not do what was asked.
enum class SecretProblem {
  None,        // it did
  NotFound,    // no secret under that service and key
  NoKeychain,  // no keychain on this computer (no Secret Service running)
  Locked,      // the keychain is locked and could not be unlocked
  Refused,     // the keychain refused access
  NoAnswer,    // the keychain did not answer in time
  Failed,      // anything else; the message says what
};

struct SecretOutcome {
  SecretProblem problem = SecretProblem::None;
  std::string message;  // for the user, "" when problem is None
  bool ok() const { return problem == SecretProblem::None; }
};

struct SecretRead {
  SecretOutcome outcome;
  std::string secret;  // when outcome.ok()
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores `secret` under `service` and `key`, replacing what was there.
  virtual SecretOutcome store(const std::string& service, const std::string& key, const std::string& secret) = 0;
  // The secret under `service` and `key`; NotFound when there is none.
  virtual SecretRead read(const std::string& service, const std::string& key) = 0;
  // Removes the secret; succeeds also when there was none.
  virtual SecretOutcome remove(const std::string& service, const std::string& key) = 0;
  // Whether secrets can be stored and read now (a keychain answers and is
  // not locked): None, or the problem that stops it.
  virtual SecretOutcome check() = 0;
};

// The keychain of the operating system, each operation limited to
// `limit_seconds`.
class SystemKeychain final : public SecretStore {
 public:
  explicit SystemKeychain(int limit_seconds = 20) : limit_seconds_(limit_seconds) {}
  SecretOutcome store(const std::string& service, const std::string& key, const std::string& secret) override;
  SecretRead read(const std::string& service, const std::string& key) override;
  SecretOutcome remove(const std::string& service, const std::string& key) override;
  SecretOutcome check() override;

 private:
  int limit_seconds_;
};

// The process-wide system keychain.
SecretStore& system_keychain();

// Secrets in this process's memory, for tests: behaves as a keychain that
// works, or, once `set_problem` is given a problem, as one that fails every
// operation with it.
class MemorySecretStore final : public SecretStore {
 public:
  SecretOutcome store(const std::string& service, const std::string& key, const std::string& secret) override;
  SecretRead read(const std::string& service, const std::string& key) override;
  SecretOutcome remove(const std::string& service, const std::string& key) override;
  SecretOutcome check() override;
  void set_problem(SecretProblem problem);

 private:
  SecretOutcome problem_outcome() const;
  std::mutex mutex_;
  SecretProblem problem_ = SecretProblem::None;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

// The user's text for a problem of the keychain (not for None or NotFound).
std::string secret_problem_text(SecretProblem problem);

}  // namespace lumivex
