// The API keys of served models: made on this computer, kept in the
// operating system's keychain (service kKeyService, key "api-key/{server
// id}/{model}"), and held in this process's memory while it runs, so that
// status polls do not ask the keychain each time. Where no keychain can keep
// a key (no Secret Service), the key lives in memory only for this session:
// the page is told it was not kept.
//
// Thread-safety: every function may be called from any thread at once; the
// lock is never held while the keychain works.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "exec/keychain.h"

namespace lumivex {

inline constexpr const char* kKeyService = "org.lumivex.desktop";

// A new API key: 32 bytes from the system's random source (256 bits) as
// unpadded base64url, 43 characters of letters, digits, '-' and '_'.
std::string new_api_key();

struct ModelKey {
  std::string key;
  bool stored = false;  // kept in the keychain (otherwise only for this session)
};

class ModelKeys {
 public:
  explicit ModelKeys(SecretStore& store = system_keychain()) : store_(&store) {}
  ModelKeys(const ModelKeys&) = delete;
  ModelKeys& operator=(const ModelKeys&) = delete;

  // Puts another store in place (tests); forgets what is held.
  void use_store(SecretStore& store);

  // The key of `model` on `server_id`, or nothing when there is none or the
  // keychain cannot be read (then `problem`, when given, says why).
  std::optional<ModelKey> find(const std::string& server_id, const std::string& model,
                               SecretOutcome* problem = nullptr);

  // Which folder a container of `server_id` serves, as learned when it was
  // made or listed (not secret; lets a status poll find the key by name).
  void remember_container(const std::string& server_id, const std::string& container, const std::string& model);
  std::optional<std::string> model_of_container(const std::string& server_id, const std::string& container);

  // Makes a new key for `model` and keeps it: in the keychain, or, when no
  // keychain exists here, for this session only (stored false). Error: the
  // keychain's text when it exists but cannot take the key (locked, refused,
  // no answer).
  Result<ModelKey> renew(const std::string& server_id, const std::string& model);

 private:
  using Name = std::pair<std::string, std::string>;
  SecretStore* store_;
  std::mutex mutex_;
  std::map<Name, std::optional<ModelKey>> held_;  // a held nothing: the keychain has no key
  std::map<Name, std::string> containers_;        // (server id, container) -> folder
};

}  // namespace lumivex
