#include "core/toolkit/host_pin.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/framing.h"
#include "base/unicode.h"
#include "platform/file_handle.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"
#include "platform/running_process.h"

namespace zorvik::toolkit {

namespace {

using platform::DescriptorFacts;
using platform::FileHandle;
using platform::io_error_text;

std::unexpected<Error> unavailable(std::string_view step, std::error_code error) {
  return fail(tool_error_with_message("host_identity_unavailable", std::string(step) + io_error_text(error)));
}
std::unexpected<Error> invalid(std::string_view message) {
  return fail(tool_error_new("host_identity_invalid", message));
}
std::unexpected<Error> changed(std::string_view message) {
  return fail(tool_error_new("host_identity_changed", message));
}

using platform::stamp_of;

// The kept content digests, by path and file stamp.
struct DigestKey {
  std::string path;
  platform::FileStamp stamp;
  auto operator<=>(const DigestKey&) const = default;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<DigestKey, std::string>& cache() {
  static std::map<DigestKey, std::string> c;
  return c;
}

Result<FileHandle> open_path(const std::filesystem::path& path) {
  auto file = platform::open_existing_nofollow(path, false);
  if (file) return std::move(*file);
  if (file.error() == std::errc::too_many_symbolic_link_levels) {
    return invalid("current executable descriptor is not a regular file");
  }
  return unavailable("open current executable: ", file.error());
}

Result<DescriptorFacts> inspect(const FileHandle& file) {
  // The file's kind and stamp only: its access list plays no part in its identity.
  auto facts = platform::stat_descriptor(file);
  if (!facts) return unavailable("inspect current executable descriptor: ", facts.error());
  if (facts->kind != DescriptorFacts::Kind::regular)
    return invalid("current executable descriptor is not a regular file");
  if (facts->modified.seconds < 0) return invalid("current executable modification time predates the Unix epoch");
  return *facts;
}

// The path must still name the file that was opened, unchanged.
Result<void> revalidate_path(const std::filesystem::path& path, const DescriptorFacts& attested) {
  auto again = ZORVIK_TRY(open_path(path));
  auto facts = ZORVIK_TRY(inspect(again));
  if (stamp_of(facts) != stamp_of(attested))
    return changed("current executable path no longer names the attested descriptor");
  return {};
}

Result<void> descriptor_unchanged(const FileHandle& file, const DescriptorFacts& attested, std::string_view message) {
  auto facts = ZORVIK_TRY(inspect(file));
  if (stamp_of(facts) != stamp_of(attested)) return changed(message);
  return {};
}

Result<std::string> hash_content(const FileHandle& file, const DescriptorFacts& attested) {
  Sha256Stream hasher;
  std::vector<char> buffer(kHashChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    auto got = platform::read_some(file, buffer);
    if (!got) return unavailable("hash current executable: ", got.error());
    if (*got == 0) break;
    total += *got;
    if (total > kMaxExecutableBytes) return invalid("current executable exceeded the hash size limit");
    hasher.update(std::string_view(buffer.data(), *got));
  }
  const std::string digest = hex_lower(hasher.finish());
  if (total != attested.size) return changed("current executable changed while hashing");
  ZORVIK_TRY(descriptor_unchanged(file, attested, "current executable changed while hashing"));
  return digest;
}

HostIdentity identity_from(const std::filesystem::path& path, const DescriptorFacts& facts, std::string content) {
  HostIdentity identity;
  identity.modified_ns = static_cast<Uint128>(facts.modified.seconds) * 1000000000u + facts.modified.nanoseconds;
  identity.content_sha256 = std::move(content);
  identity.path_sha256 = sha256_hex_text(unicode::to_valid_utf8(path.string()));
  identity.trust = std::string(kTrustLabel);
  identity.size = facts.size;
  return identity;
}

// The identity of a file examined in full before, while the path still shows the stamp it had
// then (device, inode, size, modification and change time). Everything the full examination
// looks at is in that stamp or changes the change time with it: content, size, times, the
// file's mode and owner, and the file the path names. The kept digests hold only stamps of
// bounded regular files hashed whole with the stamp unchanged throughout, whose change time had
// settled, so a stamp found there again means the same file in the same state, and the look at
// the path now is the path's check; anything else takes the full examination, which gives its
// errors. One look at the path instead of two openings and four looks at descriptors.
std::optional<HostIdentity> kept_identity(const std::filesystem::path& path,
                                          const std::optional<DescriptorFacts>& running) {
  auto facts = platform::describe_path(path, false);
  if (!facts || facts->kind != DescriptorFacts::Kind::regular) return std::nullopt;
  if (running && (running->device != facts->device || running->inode != facts->inode)) return std::nullopt;
  std::optional<std::string> content;
  {
    std::lock_guard lock(cache_mutex());
    if (auto it = cache().find(DigestKey{path.string(), stamp_of(*facts)}); it != cache().end()) content = it->second;
  }
  if (!content) return std::nullopt;
  return identity_from(path, *facts, std::move(*content));
}

// Checks the descriptor before, during and after hashing, and the path three times, so a file
// replaced or rewritten while it is read is noticed. `running` is the running image's facts,
// which the opened file must be, when the identity is the program's own.
Result<HostIdentity> identity_of(const std::filesystem::path& path, const std::optional<DescriptorFacts>& running) {
  if (auto kept = kept_identity(path, running)) return std::move(*kept);
  auto file = ZORVIK_TRY(open_path(path));
  auto facts = ZORVIK_TRY(inspect(file));
  if (running && (running->device != facts.device || running->inode != facts.inode)) {
    return changed("current executable path no longer names the running image");
  }
  if (facts.size == 0 || facts.size > kMaxExecutableBytes) {
    return invalid("current executable must be a bounded regular file");
  }
  ZORVIK_TRY(revalidate_path(path, facts));
  ZORVIK_TRY(descriptor_unchanged(file, facts, "current executable changed during signature validation"));

  const DigestKey key{path.string(), stamp_of(facts)};
  std::optional<std::string> content;
  {
    std::lock_guard lock(cache_mutex());
    if (auto it = cache().find(key); it != cache().end()) content = it->second;
  }
  if (!content) {
    content = ZORVIK_TRY(hash_content(file, facts));
    {
      std::lock_guard lock(cache_mutex());
      // One entry per path: an older stamp of the same file is of no further use.
      std::erase_if(cache(), [&](const auto& entry) { return entry.first.path == key.path; });
      // A file changed within the last second could be written again under the same stamp.
      if (platform::stamp_is_settled(key.stamp)) cache().emplace(key, *content);
    }
    // The reading took time: the path and the descriptor are looked at again after it. A kept
    // digest was found by the stamp just checked, with nothing read in between.
    ZORVIK_TRY(revalidate_path(path, facts));
    ZORVIK_TRY(descriptor_unchanged(file, facts, "current executable changed during final signature validation"));
    ZORVIK_TRY(revalidate_path(path, facts));
  }

  return identity_from(path, facts, std::move(*content));
}

}  // namespace

std::string decimal(Uint128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

Result<HostIdentity> compute_host_identity() {
  auto path = platform::current_executable_path();
  if (!path) return unavailable("resolve current executable: ", path.error());
  auto running = platform::running_executable_facts();
  if (!running) return unavailable("resolve current executable: ", running.error());
  return identity_of(*path, *running);
}

Result<HostIdentity> compute_file_identity(const std::filesystem::path& path) {
  return identity_of(path, std::nullopt);
}

void clear_host_digest_cache() {
  std::lock_guard lock(cache_mutex());
  cache().clear();
}

Result<HostPin> establish_read_only_host_pin(IdentitySource source) {
  auto identity = source();
  if (!identity) {
    return fail(
        tool_error_with_message("host_integrity_failed", "establish read-only host pin: " + identity.error().code));
  }
  return HostPin{std::move(*identity), std::move(source)};
}

Result<void> verify_read_only_host_pin(const HostPin& pin) {
  auto current = pin.source();
  if (!current) {
    return fail(tool_error_with_message("host_integrity_failed", "verify read-only host pin: " + current.error().code));
  }
  if (!(*current == pin.identity)) {
    return fail(tool_error_new("host_integrity_failed", "read-only host executable identity changed"));
  }
  return {};
}

std::string host_identity_digest(const HostIdentity& identity) {
  std::string payload;
  append_framed(payload, identity.content_sha256);
  append_framed(payload, identity.path_sha256);
  append_framed(payload, std::to_string(identity.size));
  append_framed(payload, decimal(identity.modified_ns));
  append_framed(payload, identity.trust);
  return sha256_hex_text(payload);
}

}  // namespace zorvik::toolkit
