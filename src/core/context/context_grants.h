// One-time, five-minute grants that bind an action (an image operation) to the exact sealed
// instruction context it was decided in. Written by the context report and turns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace zorvik::context_grants {

inline constexpr std::uint64_t kGrantLifetimeSeconds = 300;

struct InvalidHash {};
struct IoFailure {
  std::string text;
};
struct Denied {
  std::string action;
};
using ContextGrantError = std::variant<InvalidHash, IoFailure, Denied>;

// `context-grants` in the data folder; creates nothing.
std::expected<std::filesystem::path, ContextGrantError> context_grants_dir();
// The grant file of a hash of exactly 64 hexadecimal digits (either case, kept as given).
std::expected<std::filesystem::path, ContextGrantError> context_grant_file_name(
    const std::filesystem::path& dir, std::string_view context_hash);
// Writes (or replaces) the owner-only grant for `action`, valid for 300 seconds.
std::expected<void, ContextGrantError> write_context_grant(std::string_view context_hash, std::string_view action);
std::string fmt_context_grant_error(const ContextGrantError& error);

}  // namespace zorvik::context_grants
