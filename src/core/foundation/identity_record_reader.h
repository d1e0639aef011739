// Reads the identity file's five fields straight out of its text, without copying the key
// texts anywhere (so only the caller's buffer ever holds them). Used by device_identity.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::foundation {

// Views into the text that was read; valid while that text lives.
struct BorrowedIdentity {
  std::uint32_t version = 0;
  std::string_view device_id;
  std::string_view public_key;
  std::string_view private_key;
  std::uint64_t created_at_ms = 0;
};

// Accepts one JSON object (keys in any order, other keys ignored, each field once) or an
// array of the five values in field order, and nothing after it but white space. The three
// texts must be written without escape sequences. Fails with "identity_parse_failed", saying
// what and where.
Result<BorrowedIdentity> read_borrowed_identity(std::string_view text);

}  // namespace zorvik::foundation
