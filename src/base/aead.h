// Authenticated encryption over libsodium: XChaCha20-Poly1305 in its IETF form, the 24-byte
// nonce extended through HChaCha20, the output the ciphertext followed by the 16-byte tag over
// the associated data and the ciphertext. Used to seal state on this device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvik {

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 24;
inline constexpr std::size_t kAeadTagBytes = 16;

// None when the plaintext is longer than one nonce may encrypt.
std::optional<std::vector<std::uint8_t>> aead_xchacha20poly1305_seal(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated_data,
    std::span<const std::uint8_t, kAeadNonceBytes> nonce, std::span<const std::uint8_t, kAeadKeyBytes> key);

// None when the sealed bytes are shorter than the tag or the tag does not match (checked in
// constant time); nothing of a failed open is returned.
std::optional<std::vector<std::uint8_t>> aead_xchacha20poly1305_open(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associated_data,
    std::span<const std::uint8_t, kAeadNonceBytes> nonce, std::span<const std::uint8_t, kAeadKeyBytes> key);

}  // namespace zorvik
