// Field readers and text rules shared by the signed authority records: the standing grant, the
// revocation high-water and request grants. Used only inside the authority area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::authority {

// "parse" errors in the wording of the JSON field readers.
Result<std::uint32_t> read_u32_field(const Json& object, std::string_view key);
Result<std::vector<std::string>> read_text_list_field(const Json& object, std::string_view key);

// 1 to `max` bytes of UTF-8, no Unicode white space at either end, and no character below
// U+0020 or from U+007F to U+009F.
bool is_trimmed_plain_text(std::string_view text, std::size_t max);
bool is_lower_hex(std::string_view text);
// Each element strictly greater than the one before it, by bytes.
bool is_sorted_unique(const std::vector<std::string>& list);

}  // namespace zorvik::authority
