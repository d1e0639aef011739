// A fixed Ed25519 key for the evidence tests and an Ed25519 check through OpenSSL, so that the
// signatures are verified by a second, independent implementation.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "core/foundation/device_identity.h"
#include "support/test_support.h"

namespace zorvik::engine::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

inline foundation::DeviceKeyPair fixed_key_pair(std::uint8_t fill = 7) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill + i * 3);
  return foundation::keypair_from_seed(seed);
}

inline std::string public_key_text(const foundation::DeviceKeyPair& pair) {
  return base64::encode(std::span<const std::uint8_t>(pair.public_key), base64::Form::url_unpadded);
}

inline std::string device_id_of(const foundation::DeviceKeyPair& pair) {
  return foundation::device_id_from_public_key(pair.public_key);
}

// OpenSSL's Ed25519 verification of `signature` (unpadded base64url) over `message`.
inline bool openssl_verifies(std::string_view public_key_b64url, std::string_view signature_b64url,
                             std::string_view message) {
  auto key = base64::decode(public_key_b64url, base64::Form::url_unpadded);
  auto sig = base64::decode(signature_b64url, base64::Form::url_unpadded);
  if (!key || !sig || key->size() != 32) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace zorvik::engine::test
