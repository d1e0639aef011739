#include "base/aead.h"

#include <sodium.h>

#include "base/crypto.h"

namespace zorvik {

static_assert(kAeadNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kAeadKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kAeadTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

std::optional<std::vector<std::uint8_t>> aead_xchacha20poly1305_seal(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated_data,
    std::span<const std::uint8_t, kAeadNonceBytes> nonce, std::span<const std::uint8_t, kAeadKeyBytes> key) {
  ensure_crypto_ready();
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_messagebytes_max()) return std::nullopt;
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                 associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                                 key.data()) != 0)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::vector<std::uint8_t>> aead_xchacha20poly1305_open(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associated_data,
    std::span<const std::uint8_t, kAeadNonceBytes> nonce, std::span<const std::uint8_t, kAeadKeyBytes> key) {
  ensure_crypto_ready();
  if (sealed.size() < kAeadTagBytes) return std::nullopt;
  std::vector<std::uint8_t> out(sealed.size() - kAeadTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                 associated_data.data(), associated_data.size(), nonce.data(),
                                                 key.data()) != 0) {
    secure_wipe(out);
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace zorvik
