/*
 * Makes API keys and keeps a per-process cache in front of a secret store. find answers from held_
 * and asks the store only on a miss. renew makes a key, stores it and overwrites the cache. A
 * separate map records which folder each container serves. Both maps and the store pointer share
 * one mutex, which is released around every store call.
 */
#include "commands/model_keys.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include <cstdint>
#include <stdexcept>

namespace lumivex {
namespace {

std::string keychain_key(const std::string& server_id, const std::string& model) {
  // For example, server "a" and model "m" give "api-key/a/m".
  return "api-key/" + server_id + "/" + model;
}

// `size` bytes from the system's random source; never a weaker fallback.
std::string random_bytes(size_t size) {
  std::string bytes(size, '\0');
  size_t filled = 0;
#if defined(__linux__)
  while (filled < size) {
    const ssize_t n = ::getrandom(bytes.data() + filled, size - filled, 0);
    // A negative return is retried without limit.
    if (n < 0) continue;  // interrupted; getrandom does not fail otherwise once the pool is ready
    filled += static_cast<size_t>(n);
  }
#else
  // Outside Linux, a failed open or a short read throws; the descriptor is closed before throwing.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no random source");
  while (filled < size) {
    const ssize_t n = ::read(fd, bytes.data() + filled, size - filled);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("no random source");
    }
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
#endif
  return bytes;
}

// Reads bits 6 at a time, most significant first. For example, byte 0xFF emits (255>>2)&63 = 63
// '_', leaving 2 bits; these are padded to (255<<4)&63 = 48 'w', giving "_w". For 32 bytes (256
// bits), 42 full characters use 252 bits and the 4 left over make the 43rd.
std::string base64url(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 63];
    }
  }
  // Leftover bits are shifted up and zero-filled on the right, with no '=' padding.
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

}  // namespace

std::string new_api_key() { return base64url(random_bytes(32)); }

void ModelKeys::use_store(SecretStore& store) {
  std::lock_guard lock(mutex_);
  store_ = &store;
  // Only held_ is cleared; the container-to-folder map is kept.
  held_.clear();
}

std::optional<ModelKey> ModelKeys::find(const std::string& server_id, const std::string& model,
                                        SecretOutcome* problem) {
  const Name name{server_id, model};
  SecretStore* store;
  {
    std::lock_guard lock(mutex_);
    // A held nullopt means the store had no key, and it is returned without asking the store
    // again.
    if (auto it = held_.find(name); it != held_.end()) return it->second;
    store = store_;
  }
  // Read outside the lock, so a slow keychain does not block other callers.
  SecretRead read = store->read(kKeyService, keychain_key(server_id, model));
  std::optional<ModelKey> found;
  if (read.outcome.ok()) {
    found = ModelKey{read.secret, true};
  } else if (read.outcome.problem != SecretProblem::NotFound) {
    // Not known either way: asked again next time.
    if (problem) *problem = read.outcome;
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  // A key made meanwhile by renew wins over what the keychain said before.
  auto [it, inserted] = held_.emplace(name, found);
  return it->second;
}

Result<ModelKey> ModelKeys::renew(const std::string& server_id, const std::string& model) {
  SecretStore* store;
  {
    std::lock_guard lock(mutex_);
    store = store_;
  }
  // The key is made and stored before the lock is taken again.
  ModelKey made{new_api_key(), true};
  const SecretOutcome stored = store->store(kKeyService, keychain_key(server_id, model), made.key);
  if (!stored.ok()) {
    if (stored.problem != SecretProblem::NoKeychain) return fail("The API key could not be kept: " + stored.message);
    // Only NoKeychain falls back to a key kept for this session; any other store failure returns
    // an error and caches nothing.
    made.stored = false;
  }
  std::lock_guard lock(mutex_);
  // Unlike find, this assignment replaces whatever is held.
  held_[{server_id, model}] = made;
  return made;
}

void ModelKeys::remember_container(const std::string& server_id, const std::string& container,
                                   const std::string& model) {
  std::lock_guard lock(mutex_);
  // Bounded: a server keeps few containers, a long session may see many.
  if (containers_.size() >= 4096) containers_.clear();
  containers_[{server_id, container}] = model;
}

std::optional<std::string> ModelKeys::model_of_container(const std::string& server_id, const std::string& container) {
  std::lock_guard lock(mutex_);
  auto it = containers_.find({server_id, container});
  if (it == containers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lumivex
