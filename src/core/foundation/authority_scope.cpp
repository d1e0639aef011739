#include "core/foundation/authority_scope.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/framing.h"

namespace zorvik::foundation {

namespace {

// Names the product, the local tool ledger and the privacy key; mixed into every derivation
// of the key, so it must never change.
constexpr std::string_view kPrivacyKeyLabel = "zorvik-studio.local-ledger.privacy-key.v1";
static_assert(kPrivacyKeyLabel.size() == 41);

}  // namespace

HeldDigestKey::~HeldDigestKey() { secure_wipe(std::span<std::uint8_t>(key_)); }

std::string keyed_digest_hex(const SessionDigestKey& key, std::string_view bytes) {
  const std::string_view key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
  return hex_lower(hmac_sha256(key_bytes, bytes));
}

SessionDigestKey ledger_privacy_hmac(std::span<const std::uint8_t, 32> device_seed, std::string_view tenant_id) {
  std::string message;
  append_framed(message, kPrivacyKeyLabel);
  append_framed(message, tenant_id);
  std::string seed(reinterpret_cast<const char*>(device_seed.data()), device_seed.size());
  const Sha256Digest digest = hmac_sha256(seed, message);
  secure_wipe(seed);
  SessionDigestKey key;
  std::copy(digest.begin(), digest.end(), key.begin());
  return key;
}

}  // namespace zorvik::foundation
