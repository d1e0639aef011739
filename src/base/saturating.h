// Counting that stops at the largest value instead of wrapping, for byte and event totals that
// are compared against limits: a total that wrapped would pass every limit.
#pragma once

#include <cstdint>
#include <limits>

namespace zorvik {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace zorvik
