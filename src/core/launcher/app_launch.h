// apps.launch: an installed application, named by the caller, pinned by the identity of its
// desktop entry before the call is admitted and launched only when that identity is unchanged
// right before the start. Used by the tool's admission and its run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/authority_scope.h"
#include "core/launcher/app_index.h"

namespace zorvik::launcher {

inline constexpr std::size_t kMaxAppNameChars = 128;
// The largest desktop entry that is hashed; larger ones are refused.
inline constexpr std::uint64_t kMaxIdentityBytes = 64ull * 1024 * 1024;

inline constexpr std::string_view kTrustedExecutable = "protected_signed";

// What pins an application between the review of a call and its start. The identity file is the
// desktop entry itself, so its Exec line is pinned (not the program that line names).
struct LaunchIdentity {
  std::string app_name;               // as the index has it
  std::string canonical_launch_path;  // the entry's real path
  std::string identity_path;          // the file hashed: the same entry
  std::string sha256;                 // of the identity file, lowercase hex
  std::string trust;                  // kTrustedExecutable or "unverified"
  std::optional<std::string> publisher;
  bool operator==(const LaunchIdentity&) const = default;
};

// The six members in their fixed order, publisher null when absent.
OrderedJson launch_identity_json(const LaunchIdentity& identity);
Result<LaunchIdentity> read_launch_identity(const Json& value);

// The name rules, the key (a final ".desktop" dropped), the terminal refusal and the lookup in a
// fresh index, then the identity of the entry found.
Result<LaunchIdentity> resolve_launch_identity(std::string_view name);

// The identity of the entry `path` named `name`: no link anywhere on the path, the real path,
// the hash of the entry (a regular file of at most `max_bytes`; an unchanged file is hashed once
// per process) and its trust (kTrustedExecutable when the system's executable rule holds).
Result<LaunchIdentity> preflight_app_identity(const std::string& name, const std::filesystem::path& path,
                                              std::uint64_t max_bytes = kMaxIdentityBytes);

// HMAC-SHA-256 under `key` of the identity's compact JSON, lowercase hex.
Result<std::string> launch_identity_digest(const foundation::SessionDigestKey& key, const LaunchIdentity& identity);

// Computes the identity again, refuses any difference, and hands the entry to the OS launch
// handler. Gives {"launched": true, "app", "canonicalPath", "sha256"}.
Result<Json> launch_approved_app(const LaunchIdentity& captured);

// The executor: the captured identity (as launch_identity_json wrote it, or as admission pinned
// it) launched on its launcher thread.
Result<Json> execute_apps_launch(const Json& captured);
Result<Json> execute_apps_launch(const LaunchIdentity& captured);

}  // namespace zorvik::launcher
