/*
 * Opens folders and files by descriptor, proves that descriptor and path still mean the same
 * object, and compares that object with recorded values. Opening runs from path to descriptor and
 * back to the path, so that a swap in between is noticed. Comparison has two routes, one reading
 * through the descriptor and one working on a state already captured, and both refuse in the same
 * order with the same messages. Digests of rollback targets go a separate way, which can reuse an
 * earlier digest while its stamp still stands. Each step returns its first failure to the caller.
 */
#include "core/files/object_checks.h"

#include <cerrno>

#include "base/crypto.h"
#include "core/files/rollback_store.h"
#include "core/foundation/path_rules.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

Error path_changed(std::string message) { return tool_error_with_message("path_changed", std::move(message)); }
Error mismatch(std::string message) {
  return tool_error_with_message("windows_object_state_mismatch", std::move(message));
}

constexpr std::string_view kNotAFolder = "the parent folder is a link or is not a folder";

}  // namespace

Result<AuthorizedParent> open_authorized_parent(const fs::path& path, const foundation::SensitiveLocations* given) {
  // Declared at function level because the pointer below may refer to it until the last guard has
  // run.
  std::optional<foundation::SensitiveLocations> worked_out;
  if (!given) worked_out = foundation::SensitiveLocations::current();
  const foundation::SensitiveLocations* locations = given ? given : &*worked_out;
  // The normalised form is not kept; the call matters for its failure, which ends the open before
  // the disk is consulted.
  ZORVIK_TRY(foundation::normalize_authorization_path(path));
  auto first = platform::real_path_of(path);
  if (!first) return fail(io_error_to_tool_error(path, first.error()));
  // The resolved path is guarded before the open, so a protected folder is refused without being
  // opened.
  ZORVIK_TRY(guard_protected_path(*first, locations));
  ZORVIK_TRY(refuse_link_components(*first));
  // Opened without following a link at any component: a folder on the way swapped for a link
  // since the path was resolved is refused here, never followed.
  auto folder = platform::open_without_links(path, platform::LinkFreeOpen::folder);
  if (!folder) {
    // The path resolved a moment ago, so meeting a link or a non-folder now is reported as a
    // change of the path. Other errors keep their own meaning.
    if (folder.error().value() == ELOOP || folder.error().value() == ENOTDIR) {
      return fail(path_changed(std::string(kNotAFolder)));
    }
    return fail(io_error_to_tool_error(path, folder.error()));
  }
  auto facts = platform::stat_descriptor(*folder);
  if (!facts) return fail(io_error_to_tool_error(path, facts.error()));
  if (facts->kind != platform::DescriptorFacts::Kind::directory) return fail(path_changed(std::string(kNotAFolder)));
  // From here the checks concern the folder actually held. It may not be the one resolved first,
  // so the guards run again on the name belonging to the descriptor.
  auto final_path = ZORVIK_TRY(resolve_handle_final_path(*folder));
  ZORVIK_TRY(guard_protected_path(final_path, locations));
  ZORVIK_TRY(refuse_link_components(final_path));
  // Resolving once more after the open catches a path that was redirected while the folder was
  // being opened.
  auto second = platform::real_path_of(path);
  if (!second) return fail(io_error_to_tool_error(path, second.error()));
  // The descriptor is the folder the path spells, not only the one it resolves to.
  for (const fs::path* canonical : std::initializer_list<const fs::path*>{&path, &*first, &*second}) {
    // If "/w/a" is opened and then renamed to "/w/b" before its final path is read, the final path
    // is "/w/b" and no longer matches the "/w/a" that was asked for.
    auto same = ZORVIK_TRY(foundation::same_authorization_path(final_path, *canonical));
    if (!same) return fail(path_changed("the parent folder changed while it was being opened"));
  }
  // Read from the descriptor and not from the path, so the identity handed back belongs to the
  // folder that passed the checks.
  auto identity = ZORVIK_TRY(read_file_id_info(*folder, display_path(final_path)));
  return AuthorizedParent{std::move(*folder), identity};
}

Result<FileHandle> open_mutation_handle(const fs::path& path) {
  ZORVIK_TRY(refuse_link_components(path));
  auto file = platform::open_without_links(path, platform::LinkFreeOpen::read);
  if (!file) {
    // Only ELOOP is turned into the link refusal; a missing file or a denied permission is
    // reported as an ordinary I/O error.
    if (file.error().value() == ELOOP) {
      return fail(tool_error_with_message("symlink_refused",
                                          display_path(path) + " contains a link or reparse-point component"));
    }
    return fail(io_error_to_tool_error(path, file.error()));
  }
  // The lock is tried, not waited for, so a conflicting holder makes the open fail. It is taken
  // before the checks below so that their findings are made while it is held.
  if (auto locked = platform::try_lock_shared(*file); !locked)
    return fail(io_error_to_tool_error(path, locked.error()));
  auto same = ZORVIK_TRY(open_identified_file(*file, path, false));
  if (!same) return fail(path_changed("the file changed while it was being opened"));
  // With a second name, the same content could be reached and altered through a path that these
  // checks never look at.
  ZORVIK_TRY(refuse_hard_links(*file, path));
  return std::move(*file);
}

Result<WindowsFileIdentity> read_file_id_info(const FileHandle& file, std::string_view label) {
  auto facts = platform::stat_descriptor(file);
  if (!facts) {
    return fail(
        io_error("read the file identity of " + std::string(label) + ": " + platform::io_error_text(facts.error())));
  }
  // Device and inode stay the same across a rename within one file system, which is why an
  // identity recorded before a move can still be compared after it.
  return file_identity_from(facts->device, facts->inode);
}

Result<FileHandle> open_recorded_object(const fs::path& parent, std::string_view leaf,
                                        const WindowsFileIdentity& expected) {
  const fs::path joined = parent / std::string(leaf);
  auto file = ZORVIK_TRY(open_mutation_handle(joined));
  // The leaf may have been given to another file since it was recorded, so the name alone proves
  // nothing and the opened descriptor's identity decides.
  auto identity = ZORVIK_TRY(read_file_id_info(file, display_path(joined)));
  if (identity != expected) {
    return fail(tool_error_with_message("rollback_recovery_unknown_identity",
                                        display_path(joined) + " does not match its durable FileIdInfo"));
  }
  return file;
}

namespace {

// `verify_object_state`, the content's digest read here unless `current_sha256` gives it.
Result<void> verify_object_against(const FileHandle& file, const fs::path& path, const WindowsFileIdentity& identity,
                                   std::string_view content_sha256,
                                   const std::optional<std::string_view>& current_sha256,
                                   const std::vector<WindowsStreamDigest>& streams,
                                   const std::optional<WindowsBasicInfo>& basic_info,
                                   const std::optional<ExpectedDacl>& dacl) {
  const std::string shown = display_path(path);
  // Identity comes first because it costs one stat; a wrong object is turned away before its
  // content is read.
  auto actual_identity = ZORVIK_TRY(files::read_file_id_info(file, shown));
  // Identity, content and streams share this one message, so it does not tell which of the three
  // differed.
  const auto changed = [&] { return fail(mismatch(shown + " identity, content, or ADS changed")); };
  if (actual_identity != identity) return changed();
  if (current_sha256) {
    // The digests are compared as text, so both sides must use the same spelling, including the
    // case of hexadecimal letters.
    if (*current_sha256 != content_sha256) return changed();
  } else {
    auto digest = ZORVIK_TRY(files::hash_handle_content_bounded(file, path));
    if (digest != content_sha256) return changed();
  }
  auto actual_streams = ZORVIK_TRY(files::read_windows_streams(file, path));
  if (!streams_equal(actual_streams, streams)) return changed();
  // Without an expected value the metadata is not even read, so its absence means "not checked",
  // not "expected to be empty".
  if (basic_info) {
    auto actual = ZORVIK_TRY(files::read_basic_info(file, path));
    if (!same_stable_basic_info(actual, *basic_info)) {
      return fail(mismatch(shown + " stable basic metadata changed: expected " + basic_info_text(*basic_info) +
                           ", actual " + basic_info_text(actual)));
    }
  }
  if (dacl) {
    auto actual = ZORVIK_TRY(files::read_dacl_by_handle(file, path));
    // The protection flag is compared by itself and also goes into both digests; the descriptors
    // are compared through those digests and not byte by byte.
    if (actual.is_protected != dacl->is_protected ||
        dacl_digest(actual.descriptor, actual.is_protected) != dacl_digest(dacl->descriptor, dacl->is_protected)) {
      return fail(mismatch(shown + " DACL changed"));
    }
  }
  return {};
}

}  // namespace

Result<void> verify_object_state(const FileHandle& file, const fs::path& path, const WindowsFileIdentity& identity,
                                 std::string_view content_sha256, const std::vector<WindowsStreamDigest>& streams,
                                 const std::optional<WindowsBasicInfo>& basic_info,
                                 const std::optional<ExpectedDacl>& dacl) {
  // The empty optional is what makes the helper read and hash the content itself.
  return verify_object_against(file, path, identity, content_sha256, std::nullopt, streams, basic_info, dacl);
}

Result<void> verify_object_state_with_digest(const FileHandle& file, const fs::path& path,
                                             const WindowsFileIdentity& identity, std::string_view content_sha256,
                                             std::string_view current_sha256,
                                             const std::vector<WindowsStreamDigest>& streams,
                                             const std::optional<WindowsBasicInfo>& basic_info,
                                             const std::optional<ExpectedDacl>& dacl) {
  // Identity, streams and metadata are still read from the descriptor; only the content is not.
  // The caller's digest must therefore describe this object as it is now, since an outdated one
  // would let changed content pass.
  return verify_object_against(file, path, identity, content_sha256, current_sha256, streams, basic_info, dacl);
}

Result<void> compare_object_state(const WindowsPersistedObjectState& actual, const fs::path& path,
                                  const WindowsFileIdentity& identity, std::string_view content_sha256,
                                  const std::vector<WindowsStreamDigest>& streams,
                                  const std::optional<WindowsBasicInfo>& basic_info,
                                  const std::optional<ExpectedDacl>& dacl) {
  // Nothing is read from disk in this function: the path serves the messages alone, and the answer
  // is as old as the captured state. A change to the rules here has to be made in
  // verify_object_against as well, or the two routes will disagree.
  const std::string shown = display_path(path);
  if (actual.identity != identity || actual.content_sha256 != content_sha256 ||
      !streams_equal(actual.streams, streams)) {
    return fail(mismatch(shown + " identity, content, or ADS changed"));
  }
  if (basic_info && !same_stable_basic_info(actual.basic_info, *basic_info)) {
    return fail(mismatch(shown + " stable basic metadata changed: expected " + basic_info_text(*basic_info) +
                         ", actual " + basic_info_text(actual.basic_info)));
  }
  if (dacl &&
      (actual.dacl_protected != dacl->is_protected || dacl_digest(actual.dacl_descriptor, actual.dacl_protected) !=
                                                          dacl_digest(dacl->descriptor, dacl->is_protected))) {
    return fail(mismatch(shown + " DACL changed"));
  }
  return {};
}

Result<void> verify_persisted_object(const FileHandle& file, const fs::path& path,
                                     const WindowsPersistedObjectState& state) {
  // Both optional expectations are filled from the state, so metadata and access list are compared
  // here as well, unlike in a call that leaves them out.
  return verify_object_state(file, path, state.identity, state.content_sha256, state.streams, state.basic_info,
                             ExpectedDacl{state.dacl_descriptor, state.dacl_protected});
}

Result<void> verify_persisted_object_with_digest(const FileHandle& file, const fs::path& path,
                                                 const WindowsPersistedObjectState& state,
                                                 std::string_view current_sha256) {
  return verify_object_state_with_digest(file, path, state.identity, state.content_sha256, current_sha256,
                                         state.streams, state.basic_info,
                                         ExpectedDacl{state.dacl_descriptor, state.dacl_protected});
}

Result<void> verify_object_allowing_tunnel(const FileHandle& file, const fs::path& path,
                                           const WindowsPersistedObjectState& state) {
  return verify_persisted_object(file, path, state);
}

Result<void> restore_basic_info_checked(const FileHandle& file, const fs::path& path,
                                        const WindowsBasicInfo& expected) {
  ZORVIK_TRY(restore_basic_info(file, expected, path));
  // The values are read back because a write that reports success does not show that the file
  // system kept each value as given.
  auto actual = ZORVIK_TRY(read_basic_info(file, path));
  if (!same_stable_basic_info(actual, expected)) {
    return fail(mismatch(display_path(path) + " basic metadata could not be restored after rename: expected " +
                         basic_info_text(expected) + ", actual " + basic_info_text(actual)));
  }
  return {};
}

Result<void> delete_by_fixed_handle(const FileHandle& file, const FileHandle& parent, std::string_view leaf) {
  const auto failed = [](std::string why) {
    return fail(io_error("delete the file through its open descriptor: " + std::move(why)));
  };
  // This comes before the leaf is used in any lookup, so that the name stays a single entry of the
  // given folder.
  if (!is_safe_leaf_name(leaf)) return failed("the name is not a single safe leaf name");
  auto mine = platform::stat_descriptor(file);
  if (!mine) return failed(platform::io_error_text(mine.error()));
  // Looked up relative to the open parent, so renaming the folder itself does not redirect the
  // lookup.
  auto named = platform::describe_entry(parent, std::string(leaf));
  if (!named) return failed(platform::io_error_text(named.error()));
  // Both numbers are needed, since an inode number is unique only within its own file system.
  if (named->device != mine->device || named->inode != mine->inode) {
    return failed("the name in the folder is not the open file");
  }
  // Unlinking removes the name alone. The open descriptor still reaches the content, whose space
  // is released once no name and no open descriptor refer to it.
  if (auto removed = platform::unlink_entry(parent, std::string(leaf)); !removed) {
    return failed(platform::io_error_text(removed.error()));
  }
  return {};
}

Result<std::optional<std::string>> rollback_content_digest(const fs::path& path,
                                                           const foundation::SensitiveLocations* locations) {
  // No known stamp is passed, so an existing file has its content read on each call.
  auto stamped = ZORVIK_TRY(rollback_content_digest_stamped(path, locations));
  if (!stamped) return std::optional<std::string>();
  return std::optional<std::string>(std::move(stamped->sha256));
}

Result<std::optional<StampedDigest>> rollback_content_digest_stamped(const fs::path& path,
                                                                     const foundation::SensitiveLocations* locations,
                                                                     const StampedDigest* known) {
  // The final link is not followed, so that a symlink shows up as one below and is not judged by
  // its target.
  auto facts = platform::describe_path(path, false);
  if (!facts) {
    // ENOENT alone means that there is no file. ENOTDIR, as for "/f/x" where "/f" is a plain file,
    // is returned as an error.
    if (facts.error().value() == ENOENT) return std::optional<StampedDigest>();
    return fail(io_error_to_tool_error(path, facts.error()));
  }
  if (facts->kind == platform::DescriptorFacts::Kind::directory ||
      facts->kind == platform::DescriptorFacts::Kind::symlink) {
    return fail(path_changed(display_path(path) + " is no longer a regular file"));
  }
  // The cap itself is allowed: 33554432 bytes pass and 33554433 are refused.
  if (facts->size > kMaxTargetBytes) {
    return fail(tool_error_with_message(
        "rollback_too_large",
        display_path(path) + " exceeds the " + std::to_string(kMaxTargetBytes) + "-byte rollback cap"));
  }
  auto file = ZORVIK_TRY(open_link_free_checked(path, locations));
  // The stamp is tested against the file just opened, not against the earlier look at the path.
  // When it holds, the known digest is returned without reading the content.
  if (known && ZORVIK_TRY(stamp_still_stands(file, path, *known, false))) return std::optional<StampedDigest>(*known);
  // The stamp must be taken before the content is read. A write during the read then leaves the
  // file with a newer stamp than the one returned, so a later comparison can notice it; a stamp
  // taken afterwards would hide that write.
  auto out = ZORVIK_TRY(stamp_before_reading(file, path));
  auto streamed = ZORVIK_TRY(stream_content_digest(file, path, kMaxTargetBytes));
  // Grown past the cap since it was looked at: still too large, never a digest of a part.
  if (streamed.over_limit) {
    return fail(tool_error_with_message(
        "rollback_too_large",
        display_path(path) + " exceeds the " + std::to_string(kMaxTargetBytes) + "-byte rollback cap"));
  }
  out.sha256 = std::move(streamed.sha256);
  return std::optional<StampedDigest>(std::move(out));
}

// False stands for any failure to read the metadata, not just for absence: a link whose target is
// gone and a folder that may not be searched give it too.
bool path_exists(const fs::path& path) { return platform::describe_path(path, true).has_value(); }

std::optional<ExpectedDacl> recorded_dacl(const RollbackSnapshot& s) {
  // Both halves are required. With one missing, the result is empty and the comparisons above
  // leave out the access list instead of checking half of it.
  if (s.dacl_descriptor && s.dacl_protected) return ExpectedDacl{*s.dacl_descriptor, *s.dacl_protected};
  return std::nullopt;
}

}  // namespace zorvik::files
