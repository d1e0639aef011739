/*
 * Opens files under identity and protection checks, and reads, hashes, copies and restores their
 * contents and metadata through the open descriptor instead of the path. An opening runs in a
 * fixed order: open, compare the descriptor with what the path resolves to now, test the kernel's
 * own name for it against the protected locations, then its kind and link count. Access rights
 * travel as one packed byte string, which is validated again before it is digested or restored.
 * Content digests carry a stamp taken before the read, which later decides whether the digest may
 * stand in for a new read. Nothing is remembered between calls; system errors become tool errors
 * with stable codes.
 */
#include "core/files/file_ops.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "platform/file_objects.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

// How many neighbouring names a missing-path message lists before it only counts the rest.
constexpr std::size_t kMissingPathNames = 12;
// Large enough that the reads cost little next to the hashing, small enough to stay in cache.
constexpr std::size_t kHashChunkBytes = 262144;
// How much a hashed copy writes before it asks the kernel to start writing it to disk.
constexpr std::uint64_t kCopyWriteBackBytes = 2 * 1048576;
// 100-nanosecond intervals per second, and seconds from 1601-01-01 to 1970-01-01 (UTC).
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
// The first four bytes of every packed access descriptor; locate_self_relative_dacl turns away
// bytes that begin differently.
constexpr std::array<std::uint8_t, 4> kDescriptorTag{'l', 'x', 'd', 1};
// Five 4-byte fields: tag at 0, owner at 4, group at 8, permission bits at 12, access-list length
// at 16. The access list itself starts at 20.
constexpr std::size_t kDescriptorHeaderBytes = 20;
// The kernel's access-list value: a 4-byte version (2), then 8-byte entries.
constexpr std::uint32_t kAclXattrVersion = 2;
constexpr std::size_t kAclHeaderBytes = 4;
constexpr std::size_t kAclEntryBytes = 8;

std::string os_text(std::error_code error) { return platform::io_error_text(error); }

// Checks no bounds: the caller must know that at + 4 bytes are present.
std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Least significant byte first, the order read_le32 expects: 0x01020304 is stored as 04 03 02 01.
void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Anything finer than 100 ns is cut off. One second and 250 ns after 1970 gives 11644473601 *
// 10000000 + 2 = 116444736010000002.
std::int64_t ticks_of(const platform::FileTime& time) {
  return (time.seconds + kSecondsFrom1601To1970) * kTicksPerSecond + time.nanoseconds / 100;
}

// The inverse of ticks_of, down to 100 ns. Division truncates toward zero, so a negative count
// leaves a negative rest, which would wrap in the unsigned nanoseconds; one second is borrowed
// instead. For -1 tick, seconds 0 and rest -1 become -1 and 9999999, that is 999999900 ns.
platform::FileTime time_of_ticks(std::int64_t ticks) {
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return platform::FileTime{seconds - kSecondsFrom1601To1970, static_cast<std::uint32_t>(rest * 100)};
}

// ENOTDIR counts too: when a component on the way is not a folder, nothing can exist below it.
bool is_absence(std::error_code error) { return error.value() == ENOENT || error.value() == ENOTDIR; }

Error symlink_refused(std::string message) { return tool_error_with_message("symlink_refused", std::move(message)); }

// The number of UTF-16 units of valid UTF-8 text.
std::size_t utf16_units(std::string_view text) {
  // Scalars above 0xFFFF need a surrogate pair: "a" followed by one emoji outside the basic plane
  // counts 1 + 2 = 3 units, though it takes 5 bytes.
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += unicode::next_scalar(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

// Accepts one name that stays inside its folder. Encoding is tested first because utf16_units
// needs valid text. Backslash and colon are refused although a Linux file name may hold them.
Result<void> check_leaf(std::string_view leaf) {
  if (!unicode::is_valid_utf8(leaf)) {
    return fail(tool_error_new("invalid_leaf_name", "transaction leaf names must be valid Unicode"));
  }
  // The explicit length 4 keeps the NUL in the searched set; a view built from the literal alone
  // would end before it.
  if (leaf.empty() || leaf == "." || leaf == ".." ||
      leaf.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos) {
    return fail(tool_error_new("invalid_leaf_name", "transaction path must be a single safe leaf name"));
  }
  if (utf16_units(leaf) > kMaxLeafUtf16Units) {
    return fail(tool_error_new("invalid_leaf_name", "transaction leaf name is too long"));
  }
  return {};
}

// What compare_identity found. final_path is the kernel's name for the descriptor, canonical is
// what the requested path resolves to now; both are filled even when they differ, so that
// identity_changed can name them.
struct IdentityCheck {
  bool same = false;
  fs::path final_path;
  fs::path canonical;
  platform::DescriptorFacts facts;  // of the checked descriptor
};

Error identity_changed(const IdentityCheck& check) {
  return tool_error_with_message("file_identity_changed", "opened file identity " + display_path(check.final_path) +
                                                              " does not match requested target " +
                                                              display_path(check.canonical));
}

Error hard_links_refused(const fs::path& path, std::uint64_t count) {
  return tool_error_with_message("hardlink_refused", display_path(path) + " has " + std::to_string(count) +
                                                         " hard links; generic reads require unique file identity");
}

// The descriptor against what the path resolves to now. The resolution's own descriptor is the
// fresh open of the resolved path: folders and files open alike here, so `directory` asks for
// nothing more.
Result<IdentityCheck> compare_identity(const FileHandle& file, const fs::path& path, bool) {
  auto resolved = platform::resolve_path(path);
  if (!resolved) return fail(io_error_to_tool_error(path, resolved.error()));
  auto final_path = ZORVIK_TRY(resolve_handle_final_path(file));
  IdentityCheck check{false, std::move(final_path), std::move(resolved->real), {}};
  auto same_path = ZORVIK_TRY(foundation::same_authorization_path(check.final_path, check.canonical));
  auto mine = platform::stat_descriptor(file);
  if (!mine) return fail(io_error("inspect link count for " + display_path(path) + ": " + os_text(mine.error())));
  check.facts = *mine;
  // Both tests are needed: inode and device alone would accept another hard link of the same file
  // under a different name, and the path alone would accept a different file put in its place.
  // When the paths differ the answer is already a mismatch, with the facts filled in.
  if (!same_path) return check;
  auto theirs = ZORVIK_TRY(read_handle_file_info(resolved->designation, check.canonical));
  // A file whose last name is gone is not what any path resolves to now.
  check.same = mine->link_count != 0 && mine->inode == theirs.file_index && mine->device == theirs.volume_serial_number;
  return check;
}

// Turns a classifier's hit into the refusal, with the matched category in the message; no hit
// passes.
Result<void> refuse_protected(const fs::path& path, std::optional<std::string_view> found) {
  if (found) {
    return fail(tool_error_with_message("protected_path",
                                        display_path(path) +
                                            " is protected host credential, browser, keychain, or authority state (" +
                                            std::string(*found) + "); generic file tools cannot access it"));
  }
  return {};
}

}  // namespace

// For messages only. Bytes that are not valid UTF-8 come out changed, so the text may no longer
// name the file and must not be used to open it.
std::string display_path(const fs::path& path) { return unicode::to_valid_utf8(path.native()); }

Error io_error(std::string message) { return tool_error_with_message("io_error", std::move(message)); }

// Gives callers stable codes for the errors they can act on; the rest become io_error with the
// system's text. The two absence errors also list the parent folder to build a hint, so this call
// can itself touch the file system.
Error io_error_to_tool_error(const fs::path& path, std::error_code error) {
  switch (error.value()) {
    case ENOENT:
    case ENOTDIR:
      return tool_error_with_message("path_not_found", describe_missing_path(path));
    case EACCES:
    case EPERM:
      return tool_error_with_message("permission_denied",
                                     display_path(path) + " cannot be opened with this user's permissions.");
    case EEXIST:
      return tool_error_with_message("already_exists", display_path(path) + " already exists");
    default:
      return io_error(display_path(path) + ": " + os_text(error));
  }
}

// Keeps the code of the underlying error, so callers can still branch on it, and only puts the
// path in front of the message.
Error rename_failed(const std::filesystem::path& path, const Error& error) {
  return tool_error_with_message(error.code, display_path(path) + ": " + error.message);
}

// Builds the most helpful message it can and never fails: whenever the parent cannot be opened or
// listed, the plain sentence is returned. A neighbour that differs only in case wins over the
// listing.
std::string describe_missing_path(const fs::path& path) {
  const std::string shown = display_path(path);
  const std::string plain = shown + " does not exist";
  const fs::path parent = path.parent_path();
  const fs::path leaf = path.filename();
  // A trailing slash leaves no leaf, a bare relative name has no parent, and the root is its own
  // parent: in none of these is there a folder to look in.
  if (leaf.empty() || parent.empty() || parent == path) return plain;
  // Opened without following a link anywhere on the way: the names listed are those of the folder
  // the path itself names, never of a folder a link leads to (which the operation refused, and
  // whose names are not the caller's to see); through a link there is no hint.
  auto folder = platform::open_without_links(parent, platform::LinkFreeOpen::folder);
  if (!folder) return plain;
  auto entries = platform::list_folder_entries(*folder);
  if (!entries) return plain;
  std::vector<std::string> names;
  for (const platform::WalkEntry& entry : *entries) {
    std::string name = unicode::to_valid_utf8(entry.name);
    // Dot names are left out here, so neither the spelling hint nor the listing offers one.
    if (!name.starts_with('.')) names.push_back(std::move(name));
  }
  if (names.empty()) return shown + " does not exist, and " + display_path(parent) + " is empty";
  const std::string wanted = unicode::to_lower_full(unicode::to_valid_utf8(leaf.native()));
  for (const std::string& name : names) {
    if (unicode::to_lower_full(name) == wanted) {
      return shown + " does not exist. " + display_path(parent / name) + " does — use that exact spelling.";
    }
  }
  // Sorted because folder order is arbitrary; otherwise the same folder could show a different
  // selection each time.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < kMissingPathNames; ++i) {
    if (i != 0) joined += ", ";
    joined += names[i];
  }
  std::string message = shown + " does not exist. " + display_path(parent) + " contains: " + joined;
  // With 15 visible names the message lists 12 and ends with ", and 3 more".
  if (names.size() > kMissingPathNames) {
    message += ", and " + std::to_string(names.size() - kMissingPathNames) + " more";
  }
  return message;
}

namespace {

// The common path of both checked openings. links_on_the_way says whether folders above the final
// name may be links; a final link is refused in either mode. The descriptor is handed over only
// after each check has passed, and an early return closes it.
Result<FileHandle> open_checked(const fs::path& path, const foundation::SensitiveLocations* locations,
                                bool links_on_the_way) {
  // Non-blocking open: a FIFO answers at once and is refused below instead of waiting for a writer.
  // The open never follows a final link; only its refusal asks what the entry is, so the path is
  // looked up once for an ordinary file.
  auto file = links_on_the_way ? platform::open_for_reading_nofollow(path)
                               : platform::open_without_links(path, platform::LinkFreeOpen::read);
  if (!file) {
    if (file.error().value() == ELOOP && !links_on_the_way) {
      return fail(symlink_refused(display_path(path) + " contains a link or reparse-point component"));
    }
    if (file.error().value() == ELOOP) {
      // In this mode ELOOP has two causes: the final name is a link, or the links above it form
      // too long a chain. Looking at the entry itself tells them apart, so only the first is
      // reported as a refused link.
      auto own = platform::describe_path(path, false);
      if (own && own->kind == platform::DescriptorFacts::Kind::symlink) {
        return fail(symlink_refused("refusing to follow link or reparse point " + display_path(path)));
      }
      if (!own) return fail(io_error_to_tool_error(path, own.error()));
    }
    return fail(io_error_to_tool_error(path, file.error()));
  }
  // Done after the open, because a check made before it could describe an entry that has since
  // been replaced.
  auto check = ZORVIK_TRY(compare_identity(*file, path, false));
  if (!check.same) return fail(identity_changed(check));
  // The kernel's name of the open file is already resolved.
  ZORVIK_TRY(guard_resolved_path(check.final_path, check.final_path, locations));
  // Kind is judged before link count: folders usually have several links and would otherwise be
  // reported as hard-linked files. The protection check above comes earlier still, so a protected
  // folder answers protected_path and not is_a_directory.
  switch (check.facts.kind) {
    case platform::DescriptorFacts::Kind::regular:
      break;
    case platform::DescriptorFacts::Kind::symlink:
      return fail(symlink_refused("the opened target " + display_path(path) + " is a link or reparse point"));
    case platform::DescriptorFacts::Kind::directory:
      return fail(tool_error_with_message("is_a_directory", display_path(path) + " is a directory. Use files.list."));
    case platform::DescriptorFacts::Kind::other:
      return fail(tool_error_with_message("not_a_file", display_path(path) + " is not a regular file"));
  }
  // A second hard link means the same contents are reachable under a name that the path checks
  // never saw.
  if (check.facts.link_count != 1) return fail(hard_links_refused(path, check.facts.link_count));
  return std::move(*file);
}

}  // namespace

Result<FileHandle> open_no_follow_checked(const fs::path& path, const foundation::SensitiveLocations* locations) {
  return open_checked(path, locations, true);
}

Result<FileHandle> open_link_free_checked(const fs::path& path, const foundation::SensitiveLocations* locations) {
  return open_checked(path, locations, false);
}

// Reports a mismatch as false and leaves the decision to the caller. A path that no longer
// resolves is an error, not false.
Result<bool> open_identified_file(const FileHandle& file, const fs::path& path, bool directory) {
  auto check = ZORVIK_TRY(compare_identity(file, path, directory));
  return check.same;
}

// The same comparison with a mismatch turned into file_identity_changed; success yields the
// kernel's name for the file, not the path passed in.
Result<fs::path> check_opened_identity(const FileHandle& file, const fs::path& path) {
  auto check = ZORVIK_TRY(compare_identity(file, path, false));
  if (!check.same) return fail(identity_changed(check));
  return std::move(check.final_path);
}

// An empty name is refused too, since the comparisons built on this result would otherwise work
// with an empty path.
Result<fs::path> resolve_handle_final_path(const FileHandle& file) {
  auto text = platform::descriptor_path(file, kFinalPathLimit - 1);
  if (!text) return fail(io_error("resolve opened file identity: " + os_text(text.error())));
  if (text->empty()) return fail(io_error("resolve opened file identity: the kernel named no path"));
  return fs::path(std::move(*text));
}

Result<HandleFileInfo> read_handle_file_info(const FileHandle& file, const fs::path& path) {
  auto facts = platform::stat_descriptor(file);
  if (!facts) return fail(io_error("inspect link count for " + display_path(path) + ": " + os_text(facts.error())));
  return HandleFileInfo{facts->inode, facts->device, facts->link_count};
}

// Returns the facts it checked, so a caller needing the identity as well does not have to query
// the descriptor again. Zero links, a file already unlinked, is refused like two.
Result<HandleFileInfo> refuse_hard_links(const FileHandle& file, const fs::path& path) {
  auto info = ZORVIK_TRY(read_handle_file_info(file, path));
  if (info.number_of_links != 1) return fail(hard_links_refused(path, info.number_of_links));
  return info;
}

Result<WindowsFileIdentity> read_file_identity(const FileHandle& file, const fs::path& path) {
  auto info = ZORVIK_TRY(read_handle_file_info(file, path));
  return file_identity_from(info.volume_serial_number, info.file_index);
}

// Walks the path from the root down and looks at each growing prefix without following it, so the
// refusal can name the very component that is a link.
Result<void> refuse_link_components(const fs::path& path) {
  // Inside the home folder only the names below it are looked at: the folders above it were
  // resolved to their real path once, at start, and may be links in the ordinary course.
  const auto home = foundation::verified_home_dir();
  const bool below_home = home && foundation::path_is_within(path, *home);
  fs::path prefix;
  for (const fs::path& part : path) {
    prefix /= part;
    if (part == path.root_path() || part.empty()) continue;
    // Skips the prefixes that hold the home folder: with home /home/u and path /home/u/x/y,
    // "/home" is passed over while "/home/u/x" is looked at.
    if (below_home && foundation::path_is_within(*home, prefix)) continue;
    auto facts = platform::describe_path(prefix, false);
    if (!facts) {
      // Below the first missing component nothing exists, so no later one can be a link.
      if (is_absence(facts.error())) return {};
      return fail(io_error_to_tool_error(prefix, facts.error()));
    }
    if (facts->kind == platform::DescriptorFacts::Kind::symlink) {
      return fail(
          symlink_refused(display_path(path) + " contains link or reparse-point component " + display_path(prefix)));
    }
  }
  return {};
}

// Finds the real path of a target that may not exist yet. Trailing names are taken off until an
// existing folder or file opens without links, then put back onto the kernel's name for it. With
// only /d/a present, /d/a/b/c sets aside "c" and "b" and returns /d/a/b/c.
Result<fs::path> resolve_target_without_links(const fs::path& path, bool must_exist) {
  const fs::path lexical = foundation::normalize_path_lexically(path);
  fs::path existing = lexical;
  std::vector<fs::path> missing;
  std::optional<FileHandle> reached;
  for (;;) {
    auto opened = platform::open_without_links(existing, platform::LinkFreeOpen::designation);
    if (opened) {
      reached = std::move(*opened);
      break;
    }
    const int code = opened.error().value();
    if (code == ELOOP) {
      // The same check by name only finds the component to name in the message.
      ZORVIK_TRY(refuse_link_components(lexical));
      // Still refused when the walk by name found nothing, for example because the link lies above
      // the home folder or has been removed since.
      return fail(symlink_refused(display_path(lexical) + " contains a link or reparse-point component"));
    }
    // Only ENOENT lets the search move up. ENOTDIR fails, because no name can be created below a
    // file. The root ends the loop, as it has no name left to take off.
    if (code != ENOENT || must_exist || !existing.has_relative_path()) {
      return fail(io_error_to_tool_error(code == ENOENT ? lexical : existing, opened.error()));
    }
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  // The kernel's name of what was reached, not a second resolution of the path by name.
  auto named = ZORVIK_TRY(resolve_handle_final_path(*reached));
  fs::path out = std::move(named);
  // Names were collected from the last to the first, so they are appended in reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

Result<void> guard_protected_path(const fs::path& path, const foundation::SensitiveLocations* locations) {
  ZORVIK_TRY(guard_protected_path_form(path, locations));
  return {};
}

// Judges the path as written, without resolving it, and returns its normalized form so the caller
// need not compute it again. Without explicit locations the classifier's own default applies.
Result<std::string> guard_protected_path_form(const fs::path& path, const foundation::SensitiveLocations* locations) {
  auto form = ZORVIK_TRY(foundation::normalize_authorization_path(path));
  const auto found = locations ? foundation::classify_sensitive_components(path, *locations)
                               : foundation::classify_sensitive_components(path);
  ZORVIK_TRY(refuse_protected(path, found));
  return form;
}

// Judges the path and, when given, its resolved form together, so a harmless-looking name that
// leads to a protected place is still refused.
Result<void> guard_resolved_path(const fs::path& path, const std::optional<fs::path>& real,
                                 const foundation::SensitiveLocations* locations) {
  // Called only for its refusal of a path that cannot be normalized; the form itself is not used.
  ZORVIK_TRY(foundation::normalize_authorization_path(path));
  const auto found = locations
                         ? foundation::classify_sensitive_forms(path, real, *locations)
                         : foundation::classify_sensitive_forms(path, real, foundation::SensitiveLocations::current());
  return refuse_protected(path, found);
}

// Packs owner, group, permission bits and access list into the layout that
// locate_self_relative_dacl checks. An access list with three entries takes 4 + 3 * 8 = 28 bytes
// and makes a descriptor of 48.
Result<HandleDacl> read_dacl_by_handle(const FileHandle& file, const fs::path& path) {
  const auto failed = [&](std::error_code error) {
    return fail(io_error("read " + display_path(path) + " access descriptor by handle: " + os_text(error)));
  };
  auto facts = platform::read_access_facts(file);
  if (!facts) return failed(facts.error());
  // The limit leaves room for the header, so the whole descriptor stays within the size that
  // locate_self_relative_dacl accepts when it is read back.
  auto acl = platform::read_access_acl(file, kMaxDescriptorBytes - kDescriptorHeaderBytes);
  if (!acl) {
    if (acl.error().value() == E2BIG) {
      return fail(tool_error_new("unsafe_security_descriptor", "access descriptor is empty or exceeds 64 KiB"));
    }
    return failed(acl.error());
  }
  HandleDacl out;
  out.descriptor.reserve(kDescriptorHeaderBytes + acl->size());
  out.descriptor.insert(out.descriptor.end(), kDescriptorTag.begin(), kDescriptorTag.end());
  append_le32(out.descriptor, facts->owner);
  append_le32(out.descriptor, facts->group);
  append_le32(out.descriptor, facts->permission_bits);
  append_le32(out.descriptor, static_cast<std::uint32_t>(acl->size()));
  out.descriptor.insert(out.descriptor.end(), acl->begin(), acl->end());
  return out;
}

// Validates stored bytes and returns the whole descriptor, header included, not just the access
// list; offsets used on the result count from the tag. The size test must stay first, since the
// reads after it check no bounds.
std::optional<std::span<const std::uint8_t>> locate_self_relative_dacl(std::span<const std::uint8_t> descriptor) {
  if (descriptor.size() < kMinDescriptorBytes || descriptor.size() > kMaxDescriptorBytes) return std::nullopt;
  if (!std::equal(kDescriptorTag.begin(), kDescriptorTag.end(), descriptor.begin())) return std::nullopt;
  if (read_le32(descriptor, 12) > 07777) return std::nullopt;
  const std::size_t acl_bytes = read_le32(descriptor, 16);
  // The stated length must fit exactly: missing bytes and trailing bytes are both refused.
  if (kDescriptorHeaderBytes + acl_bytes != descriptor.size()) return std::nullopt;
  if (acl_bytes != 0) {
    // At least the version must be present, which also makes the version read below stay in
    // bounds, and the remainder must be whole entries: 28 bytes pass, 30 do not.
    if (acl_bytes < kAclHeaderBytes || (acl_bytes - kAclHeaderBytes) % kAclEntryBytes != 0) return std::nullopt;
    if (read_le32(descriptor, kDescriptorHeaderBytes) != kAclXattrVersion) return std::nullopt;
  }
  return descriptor;
}

// Covers the full descriptor, so a changed owner or mode alters the digest as well as a changed
// access list. Malformed bytes give no digest instead of a digest of garbage.
std::optional<std::string> dacl_digest(std::span<const std::uint8_t> descriptor, bool is_protected) {
  const auto acl = locate_self_relative_dacl(descriptor);
  if (!acl) return std::nullopt;
  Sha256Stream digest;
  // One leading byte carries the flag, so equal descriptors with different protection never share
  // a digest input.
  digest.update(is_protected ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
  digest.update(std::string_view(reinterpret_cast<const char*>(acl->data()), acl->size()));
  return hex_lower(digest.finish());
}

// Validates the bytes before touching the file, then sets owner, mode and access list in that
// order. A failure part way leaves the steps already done in place. The last parameter has no
// effect here.
Result<void> restore_dacl_by_handle(const FileHandle& file, std::span<const std::uint8_t> descriptor, bool) {
  const auto acl = locate_self_relative_dacl(descriptor);
  if (!acl) {
    return fail(tool_error_new("unsafe_security_descriptor",
                               "durable access descriptor is not a bounded descriptor of this platform"));
  }
  const auto failed = [](std::error_code error) {
    return fail(io_error("restore access descriptor by handle: " + os_text(error)));
  };
  // The owner first: a change of owner clears the set-id bits, which the bits then put back.
  auto now = platform::read_access_facts(file);
  if (!now) return failed(now.error());
  const uid_t owner = read_le32(*acl, 4);
  const gid_t group = read_le32(*acl, 8);
  // Skipped when both already match, so restoring a file whose owner did not change needs no right
  // to change it.
  if (now->owner != owner || now->group != group) {
    if (auto given = platform::set_owner_and_group(file, owner, group); !given) return failed(given.error());
  }
  // The validation limited this field to 07777, so the cast loses nothing.
  if (auto bits = platform::set_permission_bits(file, static_cast<mode_t>(read_le32(*acl, 12))); !bits) {
    return failed(bits.error());
  }
  const auto entries = acl->subspan(kDescriptorHeaderBytes);
  const std::string_view value(reinterpret_cast<const char*>(entries.data()), entries.size());
  // The access list goes last: on Linux a mode change rewrites the mask entry of an existing list,
  // which would alter one written earlier.
  if (auto written = platform::write_access_acl(file, value); !written) return failed(written.error());
  return {};
}

Result<WindowsBasicInfo> read_basic_info(const FileHandle& file, const fs::path& path) {
  const auto failed = [&](std::error_code error) {
    return fail(io_error("read basic information for " + display_path(path) + ": " + os_text(error)));
  };
  auto times = platform::read_file_times(file);
  if (!times) return failed(times.error());
  auto facts = platform::read_access_facts(file);
  if (!facts) return failed(facts.error());
  WindowsBasicInfo info;
  // Zero stands for a birth time the file system does not report.
  info.creation_time = times->birth ? ticks_of(*times->birth) : 0;
  info.last_access_time = ticks_of(times->access);
  info.last_write_time = ticks_of(times->modify);
  info.change_time = ticks_of(times->change);
  // This field holds the permission bits, and restore_basic_info reads it back the same way.
  info.file_attributes = facts->permission_bits;
  return info;
}

// Puts back access time, modification time and permission bits. Creation and change time are
// recorded but not restored. Times return with 100 ns precision: 123456789 ns comes back as
// 123456700.
Result<void> restore_basic_info(const FileHandle& file, const WindowsBasicInfo& info, const fs::path& path) {
  const auto failed = [&](std::error_code error) {
    return fail(io_error("restore basic information for " + display_path(path) + ": " + os_text(error)));
  };
  if (auto set = platform::set_access_and_modify_times(file, time_of_ticks(info.last_access_time),
                                                       time_of_ticks(info.last_write_time));
      !set) {
    return failed(set.error());
  }
  if (auto bits = platform::set_permission_bits(file, static_cast<mode_t>(info.file_attributes)); !bits) {
    return failed(bits.error());
  }
  return {};
}

// Reads by explicit offset from the start, so the descriptor's own position does not matter. A
// file of exactly limit bytes is hashed in full.
Result<StreamedDigest> stream_content_digest(const FileHandle& file, const fs::path& path, std::uint64_t limit) {
  Sha256Stream digest;
  StreamedDigest out;
  const auto chunk = std::make_unique_for_overwrite<char[]>(kHashChunkBytes);
  for (;;) {
    auto n = platform::read_some_at(file, std::span<char>(chunk.get(), kHashChunkBytes), out.bytes);
    if (!n) return fail(io_error_to_tool_error(path, n.error()));
    if (*n == 0) break;
    out.bytes += *n;
    // Past the limit the digest stays empty, and bytes tells only how far the reading got, not the
    // file's size; callers must look at over_limit first.
    if (out.bytes > limit) {
      out.over_limit = true;
      return out;
    }
    digest.update(std::string_view(chunk.get(), *n));
  }
  out.sha256 = hex_lower(digest.finish());
  return out;
}

// Reads the source at an explicit offset but writes wherever the target stands, so the caller
// positions the target. The digest is the caller's and may already hold earlier data; after an
// error it may include bytes that were never written. A length of 600000 is asked for as 262144,
// 262144 and 75712 when reads come back full.
Result<std::uint64_t> copy_content_hashed(const FileHandle& from, const FileHandle& to, std::uint64_t offset,
                                          std::uint64_t length, Sha256Stream& digest, const fs::path& path) {
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kHashChunkBytes));
  const auto chunk = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(piece, 1));
  std::uint64_t copied = 0;
  std::uint64_t since_write_back = 0;
  while (copied < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, piece));
    auto n = platform::read_some_at(from, std::span<char>(chunk.get(), want), offset + copied);
    if (!n) return fail(io_error_to_tool_error(path, n.error()));
    // A source that ends early is not an error: the returned count is then below length, and the
    // caller has to compare them.
    if (*n == 0) break;
    const std::string_view bytes(chunk.get(), *n);
    digest.update(bytes);
    if (auto written = platform::write_all(to, bytes); !written)
      return fail(io_error_to_tool_error(path, written.error()));
    copied += *n;
    // Every caller flushes the copy when it ends: the disk writes what is done while the next
    // pieces are hashed, so that flush waits only for the tail.
    since_write_back += *n;
    if (since_write_back >= kCopyWriteBackBytes) {
      platform::start_write_back(to);
      since_write_back = 0;
    }
  }
  return copied;
}

// The rollback bound is enforced while reading, so a file that grows during the hashing is caught
// as well.
Result<std::string> hash_handle_content_bounded(const FileHandle& file, const fs::path& path) {
  auto streamed = ZORVIK_TRY(stream_content_digest(file, path, kMaxHashedContentBytes));
  if (streamed.over_limit) {
    return fail(tool_error_new("rollback_too_large", "transaction target exceeds rollback bounds"));
  }
  return std::move(streamed.sha256);
}

// Leaves sha256 empty. The settled flags say whether each time lies far enough before the clock
// reading that a later write would have to show a different time; without that, an equal stamp
// proves nothing.
Result<StampedDigest> stamp_before_reading(const FileHandle& file, const fs::path& path) {
  // The clock first: a write after it is stamped no earlier than it.
  const platform::FileTime clock = platform::file_change_clock();
  auto facts = platform::stat_descriptor(file);
  if (!facts) return fail(io_error_to_tool_error(path, facts.error()));
  StampedDigest out;
  out.stamp = platform::stamp_of(*facts);
  out.changed_settled = platform::file_time_settled_before(out.stamp.changed, clock);
  out.modified_settled = platform::file_time_settled_before(out.stamp.modified, clock);
  return out;
}

// The stamp comes first, so a write during the hashing makes the file differ from it. Taken
// afterwards, it would vouch for contents the digest missed.
Result<StampedDigest> hash_handle_stamped(const FileHandle& file, const fs::path& path) {
  auto out = ZORVIK_TRY(stamp_before_reading(file, path));
  out.sha256 = ZORVIK_TRY(hash_handle_content_bounded(file, path));
  return out;
}

// False means only that the file must be read again, not that it changed.
Result<bool> stamp_still_stands(const FileHandle& file, const fs::path& path, const StampedDigest& known,
                                bool renamed_since) {
  auto facts = platform::describe(file);
  if (!facts) return fail(io_error_to_tool_error(path, facts.error()));
  // A file another user may write could be changed through a shared mapping whose pages are
  // already dirty, which moves neither time: only this user's files are taken by their stamp.
  if (platform::others_may_write(*facts, platform::effective_user())) return false;
  const platform::FileStamp now = platform::stamp_of(*facts);
  const platform::FileStamp& then = known.stamp;
  const bool same_file =
      now.device == then.device && now.inode == then.inode && now.size == then.size && now.modified == then.modified;
  // A rename moves the change time on its own, so after one the modification time has to carry the
  // proof and must have been settled. Otherwise the change time is compared too; it is the
  // stronger witness, since a program can set the modification time back.
  return renamed_since ? same_file && known.modified_settled
                       : same_file && now.changed == then.changed && known.changed_settled;
}

// Reuses the known digest while its stamp stands and otherwise reads the whole file, returning a
// fresh stamp with it.
Result<StampedDigest> digest_unless_written(const FileHandle& file, const fs::path& path,
                                            const std::optional<StampedDigest>& known, bool renamed_since) {
  if (known && ZORVIK_TRY(stamp_still_stands(file, path, *known, renamed_since))) return *known;
  return hash_handle_stamped(file, path);
}

// Has an empty answer for every file on this platform and looks at neither argument.
Result<std::vector<WindowsStreamDigest>> read_windows_streams(const FileHandle&, const fs::path&) {
  return std::vector<WindowsStreamDigest>{};
}

// Treats files that cannot be synced as done, so success does not prove that data reached the
// disk. Other errors, such as a failed disk write, are passed on.
Result<void> flush_handle_tolerant(const FileHandle& file, const fs::path& path) {
  auto synced = platform::sync_file(file);
  if (synced) return {};
  switch (synced.error().value()) {
    case EINVAL:  // a FIFO, socket or device: nothing to write back
    case EROFS:
    case EOPNOTSUPP:
    case EACCES:
      return {};
    default:
      return fail(io_error_to_tool_error(path, synced.error()));
  }
}

// The leaf check keeps the new file directly inside the folder behind the descriptor. A failed
// creation of whatever cause comes back as io_error, without the finer codes of
// io_error_to_tool_error.
Result<FileHandle> create_sibling_by_parent_handle(const FileHandle& folder, std::string_view leaf) {
  ZORVIK_TRY(check_leaf(leaf));
  auto created = platform::create_exclusive_beside(folder, std::string(leaf));
  if (!created) return fail(io_error("create sibling by parent handle failed: " + os_text(created.error())));
  return std::move(*created);
}

Result<void> durably_write_protected_file(const fs::path& path, std::string_view bytes) {
  auto pending = platform::create_protected_pending_file(path);
  if (!pending) return fail(io_error("create " + display_path(path) + ": " + pending.error().message));
  const auto failed = [&](const Error& e) {
    return fail(io_error("durably write " + display_path(path) + ": " + e.message));
  };
  // A failure leaves the pending file to its destructor, which removes it.
  if (auto written = platform::pending_file_write_all(*pending, bytes); !written) return failed(written.error());
  // Synced before the commit: keeping the file first could leave incomplete contents under its
  // name after a crash.
  if (auto synced = platform::pending_file_sync(*pending); !synced) return failed(synced.error());
  platform::commit_pending_file(std::move(*pending));
  return {};
}

}  // namespace zorvik::files
