// The vault's master key: 32 random bytes kept in the credential store under one fixed target,
// and the process-wide cache of it that an idle window of 300 seconds empties. Used by the vault's
// store and tools; the key never reaches a file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zorvik::vault {

using KeyClock = std::chrono::steady_clock;

inline constexpr std::string_view kMasterKeyTarget = "ai.zorvik.studio.vault.master-key";
inline constexpr std::string_view kMasterKeyUserName = "zorvik-studio";
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::chrono::seconds kKeyIdleWindow{300};

inline constexpr std::string_view kMissingKeyMessage =
    "the vault master key is missing from the credential store; stored entries cannot be decrypted";

// A copy of the key, wiped when it goes away.
class VaultKey {
 public:
  explicit VaultKey(const std::array<std::uint8_t, kKeyBytes>& bytes) : bytes_(bytes) {}
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  VaultKey(VaultKey&& other) noexcept;
  VaultKey& operator=(VaultKey&&) = delete;
  ~VaultKey();
  const std::array<std::uint8_t, kKeyBytes>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_;
};

// The cached key when it was used less than 300 seconds before `now` (the use restarts the
// window); an expired key is wiped first. On a miss the credential store is read outside the
// cache's lock and the key installed with `now` as its last use. Errors, all "keychain_failed":
// the store's own text when it cannot be read, kMissingKeyMessage when it holds no key, and a
// malformed stored key.
Result<VaultKey> cached_vault_key(KeyClock::time_point now = KeyClock::now());

// The same for a save, which alone may create the key: only when the store holds none and no
// stored entry holds a sealed field, and only one creator at a time in the process (the others
// take its key). With sealed entries and no key: "keychain_failed" kMissingKeyMessage.
Result<VaultKey> vault_key_for_save(KeyClock::time_point now = KeyClock::now());

// Whether the cache holds a key (an expired one too).
bool vault_key_held();

// Wipes the cached key and records "vault.locked" when one was held; answers whether one was.
// The stored key stays: the next use reads the store again.
bool vault_lock_state();

}  // namespace zorvik::vault
