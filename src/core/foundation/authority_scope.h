// The authority a tool call runs under (tenant, actor, device, the session assertion's digest
// and its times) and the ledger privacy key every identifier of that call is digested under.
// The owner authority fills them; the broker and the ledger read them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::foundation {

// The ledger privacy key of one tenant on one device; every keyed digest is taken under it and
// it is never written anywhere.
using SessionDigestKey = std::array<std::uint8_t, 32>;

// A copy of the privacy key held by a record that lives for a turn or a call (the turn's
// authority, its call context, its end): the bytes are overwritten when the record goes away,
// so no copy outlives the turn in freed memory. Reads as the key wherever one is taken.
class HeldDigestKey {
 public:
  HeldDigestKey() = default;
  HeldDigestKey(const SessionDigestKey& key) : key_(key) {}  // NOLINT(google-explicit-constructor)
  HeldDigestKey(const HeldDigestKey&) = default;
  HeldDigestKey& operator=(const HeldDigestKey&) = default;
  ~HeldDigestKey();
  operator const SessionDigestKey&() const { return key_; }  // NOLINT(google-explicit-constructor)
  const SessionDigestKey& get() const { return key_; }

 private:
  SessionDigestKey key_{};
};

// The authority under which one broker session runs (from the native authority).
struct AuthorityScope {
  std::string tenant_id;
  std::string actor_id;
  std::string device_id;
  std::string session_assertion_sha256;
  std::uint64_t authenticated_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
};

// HMAC-SHA-256 of the bytes under the key, as 64 lowercase hexadecimal digits.
std::string keyed_digest_hex(const SessionDigestKey& key, std::string_view bytes);

// The key of a tenant on this device, from the device key's 32-byte seed.
SessionDigestKey ledger_privacy_hmac(std::span<const std::uint8_t, 32> device_seed, std::string_view tenant_id);

}  // namespace zorvik::foundation
