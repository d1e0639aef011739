// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no associated data, through OpenSSL's EVP
// interface, with libcrypto opened the first time a text is sealed or opened (a run that never
// touches the vault never maps it). Used by the vault's envelopes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/crypto.h"

namespace zorvik::vault {

using AesKey = std::array<std::uint8_t, 32>;
using GcmNonce = std::span<const std::uint8_t, 12>;
using GcmTag = std::array<std::uint8_t, 16>;

// Each answers true, or false with the cipher's error text in `error`.
// `cipher` has the plaintext's length.
bool aes256gcm_seal(const AesKey& key, GcmNonce nonce, std::span<const std::uint8_t> plain,
                    std::span<std::uint8_t> cipher, GcmTag& tag, std::string& error);
// `plain` has the ciphertext's length; the tag is compared in constant time by the cipher.
bool aes256gcm_open(const AesKey& key, GcmNonce nonce, std::span<const std::uint8_t> cipher, const GcmTag& tag,
                    std::span<std::uint8_t> plain, std::string& error);

}  // namespace zorvik::vault
