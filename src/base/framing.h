// Length-framed byte strings: the payloads that signed authority records and host identity
// digests are taken over. Used by the standing grant, request grants, the high-water record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

// One item: its length as 8 bytes big-endian, then its bytes.
void append_framed(std::string& payload, std::string_view bytes);
// A number as one item of its ASCII decimal digits ("0" for zero).
void append_framed_u32(std::string& payload, std::uint32_t value);
void append_framed_u64(std::string& payload, std::uint64_t value);
// A list: its element count as a framed decimal item, then each element as an item.
void append_framed_text_list(std::string& payload, const std::vector<std::string>& items);
// An optional value: the item "none", or the item "some" followed by the value's item.
void append_framed_optional(std::string& payload, const std::optional<std::string_view>& value);

}  // namespace zorvik
