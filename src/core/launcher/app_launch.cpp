/*
 * Turns an application name into a pinned identity and later starts the application only if that
 * identity still holds. The name is checked and looked up in a fresh index, the entry found is
 * resolved to its real path and hashed, and the outcome travels as a value or as JSON until the
 * launch. The launch computes everything again from the captured path and compares before it hands
 * the entry to the system. The two stages share no state but a process-wide digest cache, which
 * saves reading an unchanged file twice.
 */
#include "core/launcher/app_launch.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/launcher/os_handler.h"
#include "platform/executable_trust.h"
#include "platform/file_handle.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntrySuffix = ".desktop";
constexpr std::size_t kHashChunk = 65536;

Error refused(std::string message) { return tool_error_with_message(error_code::refused, std::move(message)); }

// The ASCII controls, DEL (0x7F) and the second control block up to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters a reader cannot see (controls, format and zero-width characters, separators other
// than the space, unassigned code points) are written as \u{hex} inside the quotes.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return false;
    default:
      return true;
  }
}

std::string quoted_key(std::string_view key) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < key.size();) {
    const char32_t c = unicode::next_scalar(key, pos);
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!is_printable(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      unicode::append_utf8(out, c);
    }
  }
  return out + "\"";
}

// The key, or the name rule it breaks.
Result<std::string> app_key(std::string_view name) {
  const std::string_view trimmed = unicode::trim_white_space(name);
  if (trimmed.empty()) return fail(tool_error_invalid_args("app name is empty"));
  // The limit counts Unicode scalars, not bytes: 128 two-byte letters pass although they take 256
  // bytes.
  if (unicode::count_scalars(trimmed) > kMaxAppNameChars) {
    return fail(tool_error_invalid_args(fmt::format("app name exceeds {} characters", kMaxAppNameChars)));
  }
  // Two dots are refused anywhere in the name, so "a..b" fails too.
  if (trimmed.find_first_of("/\\") != std::string_view::npos || trimmed.find("..") != std::string_view::npos) {
    return fail(tool_error_invalid_args("app name must be a plain name, not a path"));
  }
  for (std::size_t pos = 0; pos < trimmed.size();) {
    if (is_control(unicode::next_scalar(trimmed, pos))) {
      return fail(tool_error_invalid_args("app name must not contain control characters"));
    }
  }
  std::string_view key = trimmed;
  // One suffix is dropped and the rest trimmed again, so "Files .desktop" gives "Files". The name
  // ".desktop" leaves an empty key, which matches nothing because index names are never empty; the
  // lookup then answers "not_found".
  if (key.ends_with(kEntrySuffix)) key.remove_suffix(kEntrySuffix.size());
  return std::string(unicode::trim_white_space(key));
}

Error terminal_refusal(std::string_view key) {
  return refused(std::string(key) + " is a terminal or scripting host; the agent may not launch a shell");
}

// No link on the way to the entry: a link swapped in after review could point anywhere.
Result<void> refuse_link_ancestors(const fs::path& path) {
  // The walk starts at the entry itself and climbs: /a/b.desktop, /a, then /. The root is its own
  // parent, which ends the loop, and a relative path ends at an empty parent. `symlink_status`
  // looks at the link itself, where `status` would follow it and hide it.
  fs::path item = path;
  for (;;) {
    std::error_code ec;
    const auto status = fs::symlink_status(item, ec);
    if (ec) return fail(refused("inspect application path ancestor: " + platform::io_error_text(ec)));
    if (fs::is_symlink(status)) return fail(refused("application path must not contain symlink ancestors"));
    const fs::path parent = item.parent_path();
    if (parent.empty() || parent == item) return {};
    item = parent;
  }
}

// Digests of files already hashed, by everything that changes when the file does (its device and
// inode, size and modification and change times): a browser of some hundred megabytes is hashed
// once, not at every start. The change time cannot be set back by a program.
struct DigestKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  platform::FileTime modified;
  platform::FileTime changed;
  bool operator==(const DigestKey&) const = default;
};

// `mutex` guards `entries`, which are kept in the order they were added; lookups and additions
// both take the lock.
struct DigestCache {
  static constexpr std::size_t kLimit = 64;
  std::mutex mutex;
  std::vector<std::pair<DigestKey, std::string>> entries;
};

DigestCache& digest_cache() {
  static DigestCache cache;
  return cache;
}

std::optional<std::string> cached_digest(const DigestKey& key) {
  auto& cache = digest_cache();
  std::lock_guard lock(cache.mutex);
  for (const auto& [k, sha] : cache.entries)
    if (k == key) return sha;
  return std::nullopt;
}

// At 64 entries the one added first makes room, however recently it was used. The lock is not held
// while a file is hashed, so two threads that miss together may both add the same digest; the
// lookup takes the first match.
void remember_digest(const DigestKey& key, const std::string& sha) {
  auto& cache = digest_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= DigestCache::kLimit) cache.entries.erase(cache.entries.begin());
  cache.entries.emplace_back(key, sha);
}

// Size, kind, cache key and bytes all come from one open descriptor, so replacing the file at that
// path midway cannot mix the facts of one file with the contents of another.
Result<std::string> hash_identity(const fs::path& file, std::uint64_t max_bytes) {
  auto handle = platform::open_for_reading_nofollow(file);
  if (!handle) return fail(refused("open application identity: " + platform::io_error_text(handle.error())));
  auto facts = platform::stat_descriptor(*handle);
  if (!facts) return fail(refused("inspect application identity: " + platform::io_error_text(facts.error())));
  if (facts->kind != platform::DescriptorFacts::Kind::regular || facts->size > max_bytes) {
    return fail(refused("application identity must be a bounded regular file"));
  }
  const DigestKey key{facts->device, facts->inode, facts->size, facts->modified, facts->changed};
  // Looked up only after the kind and size checks, so a remembered digest does not get a file past
  // a smaller `max_bytes`.
  if (auto known = cached_digest(key)) return std::move(*known);
  Sha256Stream digest;
  std::array<char, kHashChunk> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    auto n = platform::read_some(*handle, buffer);
    if (!n) return fail(refused("hash application identity: " + platform::io_error_text(n.error())));
    if (*n == 0) break;
    total += *n;
    // A file that grows while it is read is no more bounded than one that was large from the start.
    if (total > max_bytes) return fail(refused("application identity must be a bounded regular file"));
    digest.update(std::string_view(buffer.data(), *n));
  }
  const auto sum = digest.finish();
  std::string sha = hex_lower(sum);
  // Changed while it was read: the digest belongs to no one state of the file.
  auto after = platform::stat_descriptor(*handle);
  // When the facts differ, or cannot be read again, the digest is still returned but not
  // remembered, and the next call hashes the file anew.
  if (after && DigestKey{after->device, after->inode, after->size, after->modified, after->changed} == key)
    remember_digest(key, sha);
  return sha;
}

struct LaunchTrust {
  std::string trust;
  std::optional<std::string> publisher;
};

// The system's trust rule for executables; a desktop entry, which has no execute bit, is always
// unverified.
LaunchTrust launch_trust_of(const fs::path& path) {
  if (platform::is_trusted_executable(path)) return {std::string(kTrustedExecutable), std::nullopt};
  return {"unverified", std::nullopt};
}

}  // namespace

// The session digest is computed over this text, so renaming, adding or reordering a member
// changes the digest of the same identity.
OrderedJson launch_identity_json(const LaunchIdentity& identity) {
  OrderedJson out = OrderedJson::object();
  out["appName"] = identity.app_name;
  out["canonicalLaunchPath"] = identity.canonical_launch_path;
  out["identityPath"] = identity.identity_path;
  out["sha256"] = identity.sha256;
  out["trust"] = identity.trust;
  out["publisher"] = identity.publisher ? OrderedJson(*identity.publisher) : OrderedJson(nullptr);
  return out;
}

Result<LaunchIdentity> read_launch_identity(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "application launch identity"));
  LaunchIdentity out;
  // Each key is paired with the member it fills, and the first key that cannot be read ends the
  // function with its error. A new text member of the identity has to be added here and in
  // `launch_identity_json`, or it will not survive the round trip.
  for (auto [key, field] :
       {std::pair{"appName", &out.app_name}, std::pair{"canonicalLaunchPath", &out.canonical_launch_path},
        std::pair{"identityPath", &out.identity_path}, std::pair{"sha256", &out.sha256},
        std::pair{"trust", &out.trust}}) {
    auto text = ZORVIK_TRY(json_field::string(value, key));
    *field = std::move(text);
  }
  out.publisher = ZORVIK_TRY(json_field::optional_string(value, "publisher"));
  return out;
}

Result<LaunchIdentity> resolve_launch_identity(std::string_view name) {
  const auto index = index_installed_apps();
  auto key = ZORVIK_TRY(app_key(name));
  // Checked before the lookup, so a known terminal name is refused even when no such application
  // is installed, instead of being reported as not found.
  if (is_terminal_app_name(key)) return fail(terminal_refusal(key));
  const std::string lowered = unicode::ascii_lower(key);
  const auto found = std::find_if(index.begin(), index.end(),
                                  [&](const InstalledApp& app) { return unicode::ascii_lower(app.name) == lowered; });
  if (found == index.end()) {
    return fail(tool_error_with_message("not_found", "no installed application named " + quoted_key(key)));
  }
  // The second check catches what the name table cannot: an entry flagged as a terminal by its own
  // Terminal setting or its category.
  if (is_terminal_app(*found)) return fail(terminal_refusal(key));
  return preflight_app_identity(found->name, found->path);
}

Result<LaunchIdentity> preflight_app_identity(const std::string& name, const fs::path& path, std::uint64_t max_bytes) {
  // Must come before the real path is taken, which resolves links and would leave none to see.
  ZORVIK_TRY(refuse_link_ancestors(path));
  auto canonical = platform::real_path_of(path);
  if (!canonical) return fail(refused("canonicalize application path: " + platform::io_error_text(canonical.error())));
  auto identity_file = platform::real_path_of(*canonical);
  if (!identity_file) {
    return fail(refused("resolve application identity file: " + platform::io_error_text(identity_file.error())));
  }
  auto sha = ZORVIK_TRY(hash_identity(*identity_file, max_bytes));
  LaunchTrust trust = launch_trust_of(*canonical);
  return LaunchIdentity{name,           canonical->string(),    identity_file->string(),
                        std::move(sha), std::move(trust.trust), std::move(trust.publisher)};
}

// The strict JSON text can fail, and then no digest is given; callers get "serialization_failed".
Result<std::string> launch_identity_digest(const foundation::SessionDigestKey& key, const LaunchIdentity& identity) {
  auto bytes = json_text_strict(launch_identity_json(identity));
  if (!bytes) return fail(tool_error_with_message("serialization_failed", bytes.error().message));
  const std::string_view key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
  return hex_lower(hmac_sha256(key_bytes, *bytes));
}

Result<Json> launch_approved_app(const LaunchIdentity& captured) {
  auto fresh = ZORVIK_TRY(preflight_app_identity(captured.app_name, captured.canonical_launch_path));
  // The comparison covers all six members, so a changed trust or real path refuses the launch even
  // when the hash is the same.
  if (!(fresh == captured)) return fail(refused("application identity changed after executable preflight"));
  ZORVIK_TRY(launch_via_os_handler(LaunchTarget::desktop_entry, fresh.canonical_launch_path));
  return Json{{"launched", true},
              {"app", fresh.app_name},
              {"canonicalPath", fresh.canonical_launch_path},
              {"sha256", fresh.sha256}};
}

Result<Json> execute_apps_launch(const Json& captured) {
  auto identity = ZORVIK_TRY(read_launch_identity(captured));
  return execute_apps_launch(identity);
}

Result<Json> execute_apps_launch(const LaunchIdentity& captured) {
  // The closure holds its own copy of the identity, so it does not depend on the caller's object
  // while it runs on the launcher thread.
  return foundation::run_tool_operation<Json>(kAppsLaunchThread,
                                              [identity = captured] { return launch_approved_app(identity); });
}

}  // namespace zorvik::launcher
