#include "base/uuid.h"

#include "base/crypto.h"

namespace zorvik {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the hyphenated form: hyphens exactly at 8, 13, 18 and 23.
std::optional<UuidBytes> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits += text[i];
  }
  return parse_uuid(digits);
}

}  // namespace

UuidBytes random_uuid_v4() {
  UuidBytes b{};
  random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string uuid_simple_text(const UuidBytes& uuid) { return hex_lower(uuid); }

std::string uuid_text(const UuidBytes& uuid) {
  const std::string hex = hex_lower(uuid);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string random_uuid_text() { return uuid_text(random_uuid_v4()); }

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  if (text.size() == 32) {
    UuidBytes out{};
    for (std::size_t i = 0; i < 16; ++i) {
      const int hi = hex_value(text[2 * i]);
      const int lo = hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
  }
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) return parse_hyphenated(text.substr(kUrn.size()));
  return std::nullopt;
}

}  // namespace zorvik
