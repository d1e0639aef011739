// Length-framed byte strings: the payloads that signed authority records and host identity
// digests are taken over, and the instruction registry's stored records. Used by the standing
// grant, request grants, the high-water record and the instruction registry.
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

// Reads back, item by item in the order written, what the functions above wrote. A read past the
// end or of an item of the wrong form fails, and so does every read after it.
class FramedReader {
 public:
  explicit FramedReader(std::string_view payload) : rest_(payload) {}
  bool read(std::string& out);
  bool read_u64(std::uint64_t& out);
  bool read_text_list(std::vector<std::string>& out);
  bool read_optional(std::optional<std::string>& out);
  // Every read succeeded and nothing is left.
  bool finished() const { return ok_ && rest_.empty(); }

 private:
  bool next(std::string_view& item);
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace zorvik
