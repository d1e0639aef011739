#include "base/crypto.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zorvik {

namespace {
// libsodium declares its buffers non-null even when the length is zero.
const unsigned char* bytes_of(const void* data) {
  static const unsigned char kNothing = 0;
  return data != nullptr ? static_cast<const unsigned char*>(data) : &kNothing;
}
}  // namespace

void ensure_crypto_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("Error: the operating system's secure random source is unavailable\n", stderr);
      std::abort();
    }
  });
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), bytes_of(bytes.data()), bytes.size());
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex_text(std::string_view text) { return hex_lower(sha256(text)); }

Sha256Stream::Sha256Stream() : state_{} {
  static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(state_));
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()));
}

void Sha256Stream::update(std::string_view bytes) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), bytes_of(bytes.data()),
                            bytes.size());
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), out.data());
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytes_of(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, bytes_of(message.data()), message.size());
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  ensure_crypto_ready();
  // randombytes_buf draws from getrandom(2) and aborts rather than fall back.
  randombytes_buf(out.data(), out.size());
}

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  random_bytes(bytes);
  std::string out = hex_lower(bytes);
  secure_wipe(bytes);
  return out;
}

void secure_wipe(std::string& secret) {
  if (secret.capacity() > 0) sodium_memzero(secret.data(), secret.capacity());
  secret.clear();
}

void secure_wipe(std::vector<std::uint8_t>& secret) {
  if (secret.capacity() > 0) sodium_memzero(secret.data(), secret.capacity());
  secret.clear();
}

void secure_wipe(std::span<std::uint8_t> secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

}  // namespace zorvik
