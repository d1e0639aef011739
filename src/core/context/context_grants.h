// One-time, five-minute grants that bind an action (an image operation) to the exact sealed
// instruction context it was decided in. Written by the context report and turns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::context {

inline constexpr std::uint64_t kGrantLifetimeSeconds = 300;

// Failures: {"invalid_hash", "invalid context hash"}, {"grant_io", "context grant I/O failed: "
// and a text}, and a claim's refusal, `grant_denied_error`.
Error grant_denied_error(std::string_view action);

// `context-grants` in the data folder; creates nothing.
Result<std::filesystem::path> context_grants_dir();
// The grant file of a hash of exactly 64 hexadecimal digits (either case, kept as given).
Result<std::filesystem::path> context_grant_file_name(const std::filesystem::path& dir, std::string_view context_hash);
// Writes (or replaces) the owner-only grant for `action`, valid for 300 seconds.
Result<void> write_context_grant(std::string_view context_hash, std::string_view action);

}  // namespace zorvik::context
