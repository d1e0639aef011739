// Digests, HMAC, constant-time comparison, secure random bytes and wiping of secrets, over
// libsodium, except SHA-256, which is computed here (with the processor's SHA instructions
// where it has them). Every module that hashes, signs tokens or draws randomness uses these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// The same digest through the portable computation alone, which `sha256` uses only where the
// processor has no SHA instructions; tests hold the two against each other.
Sha256Digest sha256_portable(std::string_view bytes);
// SHA-256 of the text's UTF-8 bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex_text(std::string_view text);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// SHA-256 of bytes that arrive in parts (a file read in chunks).
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  alignas(16) std::array<std::uint8_t, 128> state_;
};

// BLAKE2b with a 64-byte digest and no key (libsodium's generic hash): what a prehashed
// signature of a release manifest signs.
std::array<std::uint8_t, 64> blake2b_512(std::string_view bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Compares without an early exit, so timing tells nothing about where texts differ.
// Texts of different lengths are unequal (the length itself is not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// Fills with bytes from the operating system's secure source. A failing source ends the
// process ("Error: ..."); no weaker source is ever used.
void random_bytes(std::span<std::uint8_t> out);
// 2n lowercase hexadecimal digits of n random bytes, in the order drawn.
std::string random_hex(std::size_t n);

// Overwrites the whole capacity with zeros and empties the buffer.
void secure_wipe(std::string& secret);
void secure_wipe(std::vector<std::uint8_t>& secret);
void secure_wipe(std::span<std::uint8_t> secret);

// Holds a secret text and wipes it when it goes away.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }
  const std::string& view() const { return value_; }
  std::string& mutable_value() { return value_; }
  void wipe() { secure_wipe(value_); }

 private:
  std::string value_;
};

// Makes sure libsodium is initialised; aborts the process if it cannot be.
void ensure_crypto_ready();

}  // namespace zorvik

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik {

// The bytes this thread has fed SHA-256 so far, padding not counted: what a test compares before
// and after an operation to count the passes it makes over the bytes it handles.
std::uint64_t sha256_bytes_hashed();

}  // namespace zorvik
#endif
