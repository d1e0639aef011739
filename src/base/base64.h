// Base64 in the standard and URL-safe alphabets, padded or not, decoded strictly:
// no stray characters, padding exactly as the form demands, no non-zero trailing bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::base64 {

enum class Form { standard, standard_unpadded, url, url_unpadded };

std::string encode(std::span<const std::uint8_t> bytes, Form form);
std::string encode(std::string_view bytes, Form form);

// A "parse" error whose text says what was wrong, for messages such as "base64 decode: ...".
Result<std::vector<std::uint8_t>> decode(std::string_view text, Form form);

}  // namespace zorvik::base64
