#include "base/crypto.h"

#include <sodium.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zorvik {

void ensure_crypto_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("Error: the operating system's secure random source is unavailable\n", stderr);
      std::abort();
    }
  });
}

namespace {

// SHA-256 of our own: libsodium's is portable code only, and the file checks of the undo
// records hash whole files several times per write, so the processor's SHA instructions are
// used where it has them. The portable compression below serves the others.

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using CompressBlocks = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

void compress_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::array<std::uint32_t, 64> w;
    for (int t = 0; t < 16; ++t) {
      w[t] = (std::uint32_t{data[4 * t]} << 24) | (std::uint32_t{data[4 * t + 1]} << 16) |
             (std::uint32_t{data[4 * t + 2]} << 8) | std::uint32_t{data[4 * t + 3]};
    }
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                               kRoundConstants[t] + w[t];
      const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
// Four rounds per step: the message schedule and two rounds at a time in the SHA unit, the
// state held as (A,B,E,F) and (C,D,G,H) the way its instructions want it.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_instructions(std::uint32_t* state,
                                                                           const std::uint8_t* data,
                                                                           std::size_t blocks) {
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i message[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      __m128i& words = message[i % 4];
      if (i < 4) {
        words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_order);
      } else {
        const __m128i previous = message[(i + 3) % 4];
        words = _mm_sha256msg1_epu32(words, message[(i + 1) % 4]);
        words = _mm_add_epi32(words, _mm_alignr_epi8(previous, message[(i + 2) % 4], 4));
        words = _mm_sha256msg2_epu32(words, previous);
      }
      __m128i sums =
          _mm_add_epi32(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants.data() + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sums);  // (A,B,E,F) after two rounds
      sums = _mm_shuffle_epi32(sums, 0x0E);
      // After two rounds (C,D,G,H) is what (A,B,E,F) was before them.
      abef = _mm_sha256rnds2_epu32(abef, cdgh, sums);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool has_sha_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}
#endif

CompressBlocks fastest_compress() {
#if defined(__x86_64__)
  static const CompressBlocks chosen = has_sha_instructions() ? compress_sha_instructions : compress_portable;
  return chosen;
#else
  return compress_portable;
#endif
}

struct Sha256State {
  std::array<std::uint32_t, 8> h = kInitialState;
  std::uint64_t total = 0;
  std::array<std::uint8_t, 64> buffer{};
};

#ifdef ZORVIK_TEST_SEAMS
thread_local std::uint64_t bytes_hashed = 0;
#endif

void absorb(Sha256State& s, CompressBlocks compress, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
#ifdef ZORVIK_TEST_SEAMS
  bytes_hashed += size;
#endif
  std::size_t used = s.total % 64;
  s.total += size;
  if (used != 0) {
    const std::size_t take = std::min(size, 64 - used);
    std::memcpy(s.buffer.data() + used, data, take);
    data += take;
    size -= take;
    if (used + take < 64) return;
    compress(s.h.data(), s.buffer.data(), 1);
  }
  if (size >= 64) {
    compress(s.h.data(), data, size / 64);
    data += size / 64 * 64;
    size %= 64;
  }
  if (size != 0) std::memcpy(s.buffer.data(), data, size);
}

Sha256Digest conclude(Sha256State& s, CompressBlocks compress) {
  const std::uint64_t bits = s.total * 8;
  std::size_t used = s.total % 64;
  s.buffer[used++] = 0x80;
  if (used > 56) {
    std::fill(s.buffer.begin() + static_cast<std::ptrdiff_t>(used), s.buffer.end(), 0);
    compress(s.h.data(), s.buffer.data(), 1);
    used = 0;
  }
  std::fill(s.buffer.begin() + static_cast<std::ptrdiff_t>(used), s.buffer.begin() + 56, 0);
  for (int i = 0; i < 8; ++i) s.buffer[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  compress(s.h.data(), s.buffer.data(), 1);
  Sha256Digest out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(s.h[i] >> (24 - 8 * j));
  }
  return out;
}

Sha256State& stream_state(std::array<std::uint8_t, 128>& storage) {
  return *std::launder(reinterpret_cast<Sha256State*>(storage.data()));
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256State state;
  absorb(state, fastest_compress(), bytes.data(), bytes.size());
  return conclude(state, fastest_compress());
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest sha256_portable(std::string_view bytes) {
  Sha256State state;
  absorb(state, compress_portable, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return conclude(state, compress_portable);
}

std::string sha256_hex_text(std::string_view text) { return hex_lower(sha256(text)); }

Sha256Stream::Sha256Stream() : state_{} {
  static_assert(sizeof(Sha256State) <= sizeof(state_) && alignof(Sha256State) <= 16);
  new (state_.data()) Sha256State{};
}

void Sha256Stream::update(std::string_view bytes) {
  absorb(stream_state(state_), fastest_compress(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Sha256Digest Sha256Stream::finish() { return conclude(stream_state(state_), fastest_compress()); }

std::array<std::uint8_t, 64> blake2b_512(std::string_view bytes) {
  ensure_crypto_ready();
  std::array<std::uint8_t, 64> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  return out;
}

// HMAC over our own SHA-256, which uses the processor's SHA instructions where libsodium's
// HMAC would run its portable code: the ledger computes several for every tool call.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> pad{};
  if (key.size() > kBlock) {
    const Sha256Digest short_key = sha256(key);
    std::copy(short_key.begin(), short_key.end(), pad.begin());
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  const CompressBlocks compress = fastest_compress();
  Sha256State inner;
  for (std::uint8_t& b : pad) b ^= 0x36;
  absorb(inner, compress, pad.data(), pad.size());
  absorb(inner, compress, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  const Sha256Digest inner_digest = conclude(inner, compress);
  Sha256State outer;
  for (std::uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  absorb(outer, compress, pad.data(), pad.size());
  absorb(outer, compress, inner_digest.data(), inner_digest.size());
  const Sha256Digest out = conclude(outer, compress);
  // The pads and both states derive from the key.
  sodium_memzero(pad.data(), pad.size());
  sodium_memzero(&inner, sizeof inner);
  sodium_memzero(&outer, sizeof outer);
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

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik {
std::uint64_t sha256_bytes_hashed() { return bytes_hashed; }
}  // namespace zorvik
#endif
