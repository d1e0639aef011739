#include "base/framing.h"

#include <string>

namespace zorvik {

void append_framed(std::string& payload, std::string_view bytes) {
  const auto length = static_cast<std::uint64_t>(bytes.size());
  for (int shift = 56; shift >= 0; shift -= 8) payload += static_cast<char>((length >> shift) & 0xFF);
  payload.append(bytes);
}

void append_framed_u32(std::string& payload, std::uint32_t value) { append_framed(payload, std::to_string(value)); }

void append_framed_u64(std::string& payload, std::uint64_t value) { append_framed(payload, std::to_string(value)); }

void append_framed_text_list(std::string& payload, const std::vector<std::string>& items) {
  append_framed_u64(payload, items.size());
  for (const auto& item : items) append_framed(payload, item);
}

void append_framed_optional(std::string& payload, const std::optional<std::string_view>& value) {
  if (!value) {
    append_framed(payload, "none");
    return;
  }
  append_framed(payload, "some");
  append_framed(payload, *value);
}

}  // namespace zorvik
