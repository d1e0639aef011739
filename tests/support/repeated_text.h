// A text made of one piece written a number of times, for inputs at and past byte and character
// bounds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::test {

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace zorvik::test
