#include "base/framing.h"

#include <charconv>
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

bool FramedReader::next(std::string_view& item) {
  if (!ok_ || rest_.size() < 8) return ok_ = false;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(rest_[static_cast<std::size_t>(i)]);
  rest_.remove_prefix(8);
  if (length > rest_.size()) return ok_ = false;
  item = rest_.substr(0, static_cast<std::size_t>(length));
  rest_.remove_prefix(static_cast<std::size_t>(length));
  return true;
}

bool FramedReader::read(std::string& out) {
  std::string_view item;
  if (!next(item)) return false;
  out.assign(item);
  return true;
}

bool FramedReader::read_u64(std::uint64_t& out) {
  std::string_view item;
  if (!next(item)) return false;
  // The writer's decimal form only: digits, no sign, no leading zero but for zero itself.
  const bool canonical = !item.empty() && (item.size() == 1 || item.front() != '0');
  const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), out);
  if (!canonical || ec != std::errc{} || end != item.data() + item.size()) return ok_ = false;
  return true;
}

bool FramedReader::read_text_list(std::vector<std::string>& out) {
  std::uint64_t count = 0;
  // Each item takes at least its 8-byte length, which bounds a count read from damaged bytes.
  if (!read_u64(count) || count > rest_.size() / 8) return ok_ = false;
  out.clear();
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!read(out.emplace_back())) return false;
  }
  return true;
}

bool FramedReader::read_optional(std::optional<std::string>& out) {
  std::string_view tag;
  if (!next(tag)) return false;
  if (tag == "none") {
    out.reset();
    return true;
  }
  if (tag != "some") return ok_ = false;
  return read(out.emplace());
}

}  // namespace zorvik
