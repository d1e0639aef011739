#include "core/authority/grant_fields.h"

#include <algorithm>

#include "base/unicode.h"

namespace zorvik::authority {

Result<std::uint32_t> read_u32_field(const Json& object, std::string_view key) { return json_field::u32(object, key); }

Result<std::vector<std::string>> read_text_list_field(const Json& object, std::string_view key) {
  return json_field::string_list(object, key);
}

bool is_trimmed_plain_text(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max || !unicode::is_valid_utf8(text) || unicode::trim_white_space(text) != text)
    return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::next_scalar(text, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_sorted_unique(const std::vector<std::string>& list) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (!(list[i - 1] < list[i])) return false;
  return true;
}

}  // namespace zorvik::authority
