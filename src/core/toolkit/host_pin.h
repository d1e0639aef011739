// The identity of the running program file (content digest, path digest, size, modification
// time) and the pin that every tool executor checks before it acts, so that an approval or a
// reservation never outlives the executable it was made for. Used by the broker's session
// opening, its captures and every executor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace zorvik::toolkit {

__extension__ typedef unsigned __int128 Uint128;

inline constexpr std::string_view kTrustLabel = "content-hash-unattested";
inline constexpr std::uint64_t kMaxExecutableBytes = 536870912;
inline constexpr std::size_t kHashChunkBytes = 65536;

struct HostIdentity {
  Uint128 modified_ns = 0;     // last write, nanoseconds since 1970
  std::string content_sha256;  // of the file's bytes
  std::string path_sha256;     // of the path text (ill-formed bytes as U+FFFD)
  std::string trust;           // kTrustLabel: a content digest no signature attests
  std::uint64_t size = 0;      // 1 to 536870912
  bool operator==(const HostIdentity&) const = default;
};

// The running executable (the path the kernel records for this process, which must still name
// the running image). Errors: "host_identity_unavailable" (a system call failed),
// "host_identity_invalid" (not a bounded regular file), "host_identity_changed" (the file
// changed while it was examined, or its path now names another file).
Result<HostIdentity> compute_host_identity();
// The same for a file by its path, with no relation to the running image.
Result<HostIdentity> compute_file_identity(const std::filesystem::path& path);

// Hashing is skipped when the open file shows the device, inode, size, modification and change
// time of a file hashed before: content cannot change without changing the change time. While
// the path itself shows such a stamp, the file is not opened at all and the kept examination
// stands (one look at the path). A file whose change time has not yet settled
// (platform::stamp_is_settled) is opened and hashed every time. Clearing the kept digests makes
// the next computation examine and hash again.
void clear_host_digest_cache();

using IdentitySource = std::function<Result<HostIdentity>()>;

struct HostPin {
  HostIdentity identity;
  IdentitySource source;  // how the current identity is computed again
};

// Pins the identity the source gives now ("host_integrity_failed",
// "establish read-only host pin: " and the identity error's code when it cannot).
Result<HostPin> establish_read_only_host_pin(IdentitySource source = compute_host_identity);

// Computes the identity again and compares all five members: "host_integrity_failed" with
// "verify read-only host pin: " and the error's code, or "read-only host executable identity
// changed". Every executor calls it first and returns its error unchanged.
Result<void> verify_read_only_host_pin(const HostPin& pin);

// SHA-256 over the five members, each framed by its length (8 bytes, big-endian):
// contentSha256, pathSha256, size and modifiedNs in decimal, trust.
std::string host_identity_digest(const HostIdentity& identity);

std::string decimal(Uint128 value);

}  // namespace zorvik::toolkit
