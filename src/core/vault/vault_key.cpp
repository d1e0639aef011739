#include "core/vault/vault_key.h"

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "core/foundation/os_credential_store.h"
#include "core/vault/vault_store.h"

namespace zorvik::vault {

namespace {

using KeyBytes = std::array<std::uint8_t, kKeyBytes>;

void wipe(KeyBytes& bytes) { secure_wipe(std::span<std::uint8_t>(bytes)); }

// The one cached key and its last use; the mutex is held only to read or change these, never
// across the credential store or the database.
struct KeyCache {
  std::mutex mutex;
  std::optional<KeyBytes> key;
  KeyClock::time_point last_use{};
};

KeyCache& cache() {
  static KeyCache instance;
  return instance;
}

// Held while a save decides whether to create the key, so that one creates and the others
// find its key.
std::mutex& creation_mutex() {
  static std::mutex instance;
  return instance;
}

void empty_locked(KeyCache& c) {
  if (c.key) wipe(*c.key);
  c.key.reset();
}

// The cached key when it is fresh (its window restarted); an expired one is wiped.
std::optional<VaultKey> take_cached(KeyClock::time_point now) {
  KeyCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.key) return std::nullopt;
  if (now - c.last_use < kKeyIdleWindow) {
    c.last_use = now;
    return std::optional<VaultKey>(std::in_place, *c.key);
  }
  empty_locked(c);
  return std::nullopt;
}

VaultKey install(const VaultKey& key, KeyClock::time_point now) {
  KeyCache& c = cache();
  std::lock_guard lock(c.mutex);
  empty_locked(c);
  c.key = key.bytes();
  c.last_use = now;
  return VaultKey(*c.key);
}

Error keychain_failed(std::string_view message) { return tool_error_new("keychain_failed", message); }

// The stored key, none when the store holds no item under the target.
Result<std::optional<VaultKey>> read_stored_key() {
  auto stored = foundation::read_os_credential_text(kMasterKeyTarget);
  if (!stored) return fail(keychain_failed(stored.error().message));
  if (!stored->has_value()) return std::optional<VaultKey>();
  auto decoded = base64::decode((*stored)->view(), base64::Form::standard);
  if (!decoded || decoded->size() != kKeyBytes) {
    if (decoded) secure_wipe(*decoded);
    return fail(keychain_failed("the vault master key in the credential store is malformed"));
  }
  KeyBytes bytes{};
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  secure_wipe(*decoded);
  std::optional<VaultKey> key(std::in_place, bytes);
  wipe(bytes);
  return key;
}

// A new key, stored and read back, so that nothing is ever sealed under a key the store does not
// hold.
Result<VaultKey> create_stored_key() {
  KeyBytes bytes{};
  random_bytes(bytes);
  SecretString text(base64::encode(std::span<const std::uint8_t>(bytes), base64::Form::standard));
  wipe(bytes);
  if (auto written = foundation::write_os_credential(kMasterKeyTarget, kMasterKeyUserName, text.view(), true);
      !written) {
    return fail(keychain_failed(written.error().message));
  }
  auto stored = ZORVIK_TRY(read_stored_key());
  if (!stored.has_value()) return fail(keychain_failed(kMissingKeyMessage));
  return std::move(*stored);
}

}  // namespace

VaultKey::VaultKey(VaultKey&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }

VaultKey::~VaultKey() { wipe(bytes_); }

Result<VaultKey> cached_vault_key(KeyClock::time_point now) {
  if (auto held = take_cached(now)) return std::move(*held);
  auto stored = ZORVIK_TRY(read_stored_key());
  if (!stored.has_value()) return fail(keychain_failed(kMissingKeyMessage));
  return install(*stored, now);
}

Result<VaultKey> vault_key_for_save(KeyClock::time_point now) {
  if (auto held = take_cached(now)) return std::move(*held);
  std::lock_guard creating(creation_mutex());
  // A save that waited here finds the key the creator before it installed.
  if (auto held = take_cached(now)) return std::move(*held);
  auto stored = ZORVIK_TRY(read_stored_key());
  if (stored.has_value()) return install(*stored, now);
  // Entries sealed under a key that is gone stay unreadable; a new key would hide that.
  auto sealed = ZORVIK_TRY(vault_holds_sealed_fields());
  if (sealed) return fail(keychain_failed(kMissingKeyMessage));
  auto created = ZORVIK_TRY(create_stored_key());
  return install(created, now);
}

bool vault_key_held() {
  KeyCache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.key.has_value();
}

bool vault_lock_state() {
  {
    KeyCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.key) return false;
    empty_locked(c);
  }
  append_vault_audit_event("vault.locked", "vault", Json::object());
  return true;
}

}  // namespace zorvik::vault
