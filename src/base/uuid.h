// UUIDs: random version-4 identifiers and a reader of the standard text forms.
// Used wherever a record carries a UUID (grants, nonces, event ids, temporary names).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 bytes from the secure random source with the version (4) and variant bits set.
UuidBytes random_uuid_v4();
// The lowercase hyphenated form (36 characters) and the 32 lowercase hexadecimal digits.
std::string uuid_text(const UuidBytes& uuid);
std::string uuid_simple_text(const UuidBytes& uuid);
// A fresh random UUID in its lowercase hyphenated form.
std::string random_uuid_text();

// Reads the four standard text forms: 32 hexadecimal digits, the hyphenated 36-character
// form, that form in braces, and that form behind "urn:uuid:". Digits of either case; any
// other shape (misplaced hyphens, white space, other lengths) gives none.
std::optional<UuidBytes> parse_uuid(std::string_view text);

}  // namespace zorvik
