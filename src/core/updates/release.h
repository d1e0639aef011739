// A release as the signed manifest names it: its version, notes and publication date, the
// target it was built for and the two programs it is made of, each with its address, size and
// SHA-256. Read strictly, and only once the manifest's signature has verified. Also the order of
// versions, by which a release is newer than the running program or not.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::updates {

// The two programs every release carries, in this order.
inline constexpr std::string_view kReleasePrograms[] = {"zorvik-studio", "zorvik-studio-desktop"};
inline constexpr std::uint64_t kMaxReleaseFileBytes = 512ull * 1024 * 1024;

struct ReleaseFile {
  std::string name;
  std::string url;  // passes the outbound URL rules
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 as the manifest gives it
  std::string target;                   // "linux-" and the processor architecture
  std::vector<ReleaseFile> files;       // in kReleasePrograms' order
};

// Errors ("invalid_manifest"): which member is wrong. Unknown members are refused.
Result<ReleaseManifest> read_release_manifest(std::string_view text);

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers; build metadata is dropped
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence: build metadata ignored, a pre-release below its release.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// An RFC 3339 date and time as the pages show it: "2025-01-15 12:00:00.0 +00:00:00", the hour
// without a leading zero, the fraction without trailing zeros but at least one digit. None when
// the text is no RFC 3339 date and time.
std::optional<std::string> display_publication_date(std::string_view rfc3339);

}  // namespace zorvik::updates
