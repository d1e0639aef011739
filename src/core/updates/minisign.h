// Release signatures in the signing tool's published format: the maker's public key as its
// two-line public-key text, and a detached signature of four lines (untrusted comment, the
// signature record, trusted comment, the global signature over signature and trusted comment).
// The updater checks every release manifest here before it reads a byte of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::updates {

// Every failure here has this code, and its message contains "signature".
inline constexpr std::string_view kSignatureInvalid = "signature_invalid";

struct ReleaseKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The two-line public-key text: an "untrusted comment: " line, then the base64 of "Ed", the
// key id and the Ed25519 key (42 bytes), each line ended by a line feed (a last one may lack it).
Result<ReleaseKey> read_public_key_text(std::string_view text);
// The form the program is built with: the base64 (standard alphabet, padded) of that text.
Result<ReleaseKey> read_built_in_key(std::string_view base64_text);

// `message` is signed by `key` when the signature's record names the key's id and verifies
// strictly over the message ("Ed") or over its BLAKE2b-512 ("ED", the prehashed default), and
// the global signature verifies over the record's signature followed by the trusted comment.
Result<void> verify_signature(const ReleaseKey& key, std::string_view message, std::string_view signature_text);

}  // namespace zorvik::updates
