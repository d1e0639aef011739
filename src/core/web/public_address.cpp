/*
 * Classifies an address by comparing its leading bits with fixed ranges. For IPv4 the table lists
 * what is refused, so an unlisted address is public; IPv6 must first fall inside one allowed
 * prefix and then miss the excluded ones. Mapped addresses join the IPv4 path.
 */
#include "core/web/public_address.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zorvik::web {

namespace {

bool is_public_v4(const std::uint8_t* b) {
  struct Range {
    std::array<std::uint8_t, 4> net;
    int prefix;
  };
  static constexpr Range kNotPublic[] = {
      {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10}, {{127, 0, 0, 0}, 8},
      {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},  {{192, 0, 0, 0}, 24},  {{192, 0, 2, 0}, 24},
      {{192, 88, 99, 0}, 24}, {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24},
      {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 3},  // 224 and above: multicast, reserved, broadcast
  };
  const std::uint32_t address =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  for (const auto& r : kNotPublic) {
    const std::uint32_t net = (std::uint32_t{r.net[0]} << 24) | (std::uint32_t{r.net[1]} << 16) |
                              (std::uint32_t{r.net[2]} << 8) | std::uint32_t{r.net[3]};
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.prefix);
    if ((address & mask) == net) return false;
  }
  return true;
}

// Whether the first `prefix` bits of `bytes` equal those of `net`.
bool in_v6_prefix(const std::array<std::uint8_t, 16>& bytes, std::array<std::uint8_t, 4> net, int prefix) {
  // Bits are compared from the highest down. `net` has four bytes, so `prefix` must not exceed 32.
  for (int bit = 0; bit < prefix; ++bit) {
    const int i = bit / 8;
    const int shift = 7 - bit % 8;
    if (((bytes[static_cast<std::size_t>(i)] >> shift) & 1) != ((net[static_cast<std::size_t>(i)] >> shift) & 1))
      return false;
  }
  return true;
}

}  // namespace

bool is_public_ip(const platform::IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return is_public_v4(b.data());
  // Must precede the 2000::/3 test, which would refuse every mapped address.
  const bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) return is_public_v4(b.data() + 12);
  if (!in_v6_prefix(b, {0x20, 0x00, 0, 0}, 3)) return false;
  return !in_v6_prefix(b, {0x20, 0x01, 0x00, 0x00}, 23) && !in_v6_prefix(b, {0x20, 0x01, 0x0d, 0xb8}, 32) &&
         !in_v6_prefix(b, {0x20, 0x02, 0, 0}, 16) && !in_v6_prefix(b, {0x3f, 0xff, 0x00, 0}, 20);
}

}  // namespace zorvik::web
