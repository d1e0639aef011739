#include "core/files/overwrite.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/uuid.h"
#include "core/files/object_checks.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"
#include "core/foundation/paths.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

bool lies_in_data_folder(const fs::path& folder) {
  const auto data = foundation::data_dir();
  if (!data) return false;
  std::error_code failed;
  const fs::path real_data = fs::weakly_canonical(*data, failed);
  if (failed) return false;
  const fs::path real_folder = fs::weakly_canonical(folder, failed);
  if (failed) return true;  // unknown: keep the stricter mode
  const auto [end, _] = std::mismatch(real_data.begin(), real_data.end(), real_folder.begin(), real_folder.end());
  return end == real_data.end();
}

// A file made in the owner's folders gets the mode the owner's other programs would give it, as
// a copy made with cp does; one in the data folder (the assistant's workspace is there) stays
// owner-only like every other file of that folder.
Result<void> set_new_file_mode(const platform::FileHandle& staging, const fs::path& folder) {
  if (lies_in_data_folder(folder)) {
    if (auto hardened = platform::make_owner_only(staging, 0600); !hardened)
      return fail(io_error("protect new file: " + platform::io_error_text(hardened.error())));
    return {};
  }
  if (auto moded = platform::set_permission_bits(staging, platform::usual_new_file_mode()); !moded)
    return fail(io_error("set new file mode: " + platform::io_error_text(moded.error())));
  return {};
}

using Subphase = WindowsTransactionSubphase;
using Direction = WindowsTransactionDirection;

// Names and values of "user." attributes: the kernel's own limit for each.
constexpr std::size_t kAttributeBytesLimit = 65536;

#ifdef ZORVIK_TEST_SEAMS
std::function<std::optional<std::error_code>(test_seams::ContentStep, std::size_t)>& content_observer() {
  static std::function<std::optional<std::error_code>(test_seams::ContentStep, std::size_t)> observer;
  return observer;
}
#define CONTENT_STEP(step, bytes)                                                                            \
  if (content_observer()) {                                                                                  \
    if (auto injected = content_observer()(test_seams::ContentStep::step, bytes)) return fail_io(*injected); \
  }
#else
#define CONTENT_STEP(step, bytes) ((void)0)
#endif

// The content in two halves, the first ⌈n/2⌉ bytes, the first flushed before the second is
// written, so a crash leaves a prefix that the recorded staging identity accounts for. The
// second half's flush is `flush_staged`, made once the file also carries its times and bits.
Result<void> write_in_two_halves(const FileHandle& file, const fs::path& target, std::string_view content) {
  const auto fail_io = [&](std::error_code error) { return fail(io_error_to_tool_error(target, error)); };
  const std::size_t first = (content.size() + 1) / 2;
  CONTENT_STEP(write, first);
  if (first != 0) {
    if (auto written = platform::write_all(file, content.substr(0, first)); !written) return fail_io(written.error());
  }
  CONTENT_STEP(flush, 0);
  if (auto synced = platform::sync_file(file); !synced) return fail_io(synced.error());
  CONTENT_STEP(write, content.size() - first);
  if (content.size() != first) {
    if (auto written = platform::write_all(file, content.substr(first)); !written) return fail_io(written.error());
  }
  return {};
}

// The second flush of the staging file's content, made after its basic information was set:
// one flush makes the second half, the times and the permission bits durable together, before
// staged records them as the complete file's state (a crash after staged finds the file as
// recorded, so recovery can tell it is ours).
Result<void> flush_staged(const FileHandle& file, const fs::path& target) {
  const auto fail_io = [&](std::error_code error) { return fail(io_error_to_tool_error(target, error)); };
  CONTENT_STEP(flush, 0);
  if (auto synced = platform::sync_file(file); !synced) return fail_io(synced.error());
  return {};
}

// The previous file's "user." attributes onto the new one, before its bits may close it to
// writes.
Result<void> copy_user_attributes(const FileHandle& from, const FileHandle& to, const fs::path& target) {
  auto attributes = platform::read_user_attributes(from, kAttributeBytesLimit);
  if (!attributes)
    return fail(io_error("read extended attributes of " + display_path(target) + ": " +
                         platform::io_error_text(attributes.error())));
  for (const platform::UserAttribute& attribute : *attributes) {
    if (auto written = platform::write_user_attribute(to, attribute); !written) {
      return fail(io_error("copy extended attribute " + attribute.name + " of " + display_path(target) + ": " +
                           platform::io_error_text(written.error())));
    }
  }
  return {};
}

// The flush of the target's folder after one of the overwrite's renames or its removal of the
// displaced file.
Result<void> flush_target_folder(const FileHandle& folder, const fs::path& path) {
#ifdef ZORVIK_TEST_SEAMS
  if (auto injected = test_seams::folder_flush_point(path)) return fail(io_error_to_tool_error(path, *injected));
#endif
  return flush_handle_tolerant(folder, path);
}

Error unsafe_dacl() {
  return tool_error_new("unsafe_security_descriptor", "Windows DACL is malformed or out of bounds");
}

}  // namespace

namespace {

// The state of an open file whose content digest is already known.
Result<WindowsPersistedObjectState> capture_state_with_digest(const FileHandle& file, const fs::path& path,
                                                              std::string content_sha256);

}  // namespace

Result<WindowsPersistedObjectState> capture_object_state(const FileHandle& file, const fs::path& path) {
  auto digest = ZORVIK_TRY(hash_handle_content_bounded(file, path));
  return capture_state_with_digest(file, path, std::move(digest));
}

namespace {

Result<WindowsPersistedObjectState> capture_state_with_digest(const FileHandle& file, const fs::path& path,
                                                              std::string content_sha256) {
  WindowsPersistedObjectState state;
  state.identity = ZORVIK_TRY(read_file_id_info(file, display_path(path)));
  state.content_sha256 = std::move(content_sha256);
  auto dacl = ZORVIK_TRY(read_dacl_by_handle(file, path));
  auto dacl_sha = dacl_digest(dacl.descriptor, dacl.is_protected);
  if (!dacl_sha) return fail(unsafe_dacl());
  state.dacl_descriptor = std::move(dacl.descriptor);
  state.dacl_protected = dacl.is_protected;
  state.dacl_sha256 = std::move(*dacl_sha);
  state.basic_info = ZORVIK_TRY(read_basic_info(file, path));
  state.streams = ZORVIK_TRY(read_windows_streams(file, path));
  return state;
}

// The open file's whole content as the staging file's, in two halves like the written ones (the
// first flushed here, the second by `flush_staged`), read once and hashed as it is written: the
// digest of what the staging file now holds, or "rollback_hash_mismatch" when the source held
// fewer bytes than its size said when the copy began.
Result<std::string> copy_in_two_halves(const FileHandle& source, const FileHandle& file, const fs::path& target) {
  const auto fail_io = [&](std::error_code error) { return fail(io_error_to_tool_error(target, error)); };
  auto facts = platform::stat_descriptor(source);
  if (!facts) return fail_io(facts.error());
  const std::uint64_t size = facts->size;
  // Never more than a record may hold, whatever the file has become since it was checked.
  if (size > kMaxTargetBytes) {
    return fail(
        tool_error_new("rollback_hash_mismatch", "rollback snapshot content does not match its durable digest"));
  }
  Sha256Stream digest;
  const std::uint64_t first = (size + 1) / 2;
  for (const auto& [from, length] : {std::pair{std::uint64_t{0}, first}, std::pair{first, size - first}}) {
    CONTENT_STEP(write, static_cast<std::size_t>(length));
    if (length != 0) {
      auto copied = ZORVIK_TRY(copy_content_hashed(source, file, from, length, digest, target));
      // A source that ended early no longer holds the content the caller named: the same
      // refusal as a digest that differs.
      if (copied != length) {
        return fail(
            tool_error_new("rollback_hash_mismatch", "rollback snapshot content does not match its durable digest"));
      }
    }
    if (from != 0) break;  // the second half is flushed by `flush_staged`
    CONTENT_STEP(flush, 0);
    if (auto synced = platform::sync_file(file); !synced) return fail_io(synced.error());
  }
  return hex_lower(digest.finish());
}

}  // namespace

Result<OverwriteHandles> transactional_overwrite(const fs::path& directory, RollbackManifest& manifest,
                                                 std::size_t index, std::string_view content,
                                                 const foundation::SensitiveLocations* locations,
                                                 FolderFlush installed_flush) {
  return transactional_overwrite(directory, manifest, index,
                                 OverwriteContent{content, nullptr, sha256_hex_text(content)}, locations,
                                 installed_flush);
}

Result<OverwriteHandles> transactional_overwrite(const fs::path& directory, RollbackManifest& manifest,
                                                 std::size_t index, const OverwriteContent& content,
                                                 const foundation::SensitiveLocations* locations,
                                                 FolderFlush installed_flush) {
  if (index >= manifest.targets.size()) return fail(rollback_corrupt("missing Windows transaction target"));
  const RollbackSnapshot snapshot = manifest.targets[index];
  if (snapshot.streams && !snapshot.streams->empty()) {
    return fail(
        tool_error_new("windows_ads_overwrite_unsupported",
                       "Windows overwrite refuses alternate streams until byte-exact ADS restoration is available"));
  }
  const fs::path target(snapshot.target);
  if (!target.has_parent_path() || target.parent_path() == target) {
    return fail(tool_error_new("unsafe_target", "Windows target has no parent"));
  }
  if (!snapshot.parent_identity) {
    return fail(
        tool_error_new("rollback_parent_identity_unavailable", "legacy Windows rollback has no parent FileIdInfo"));
  }
  const fs::path parent_path = target.parent_path();
  auto parent = ZORVIK_TRY(open_authorized_parent(parent_path, locations));
  if (parent.identity != *snapshot.parent_identity) {
    return fail(tool_error_new("path_changed", "authorized Windows parent identity changed before transaction"));
  }
  const std::string leaf = target.filename().string();
  if (leaf.empty()) return fail(tool_error_new("unsafe_target", "Windows target has no leaf"));
  auto folder_facts = platform::describe(parent.folder);
  if (!folder_facts) return fail(io_error_to_tool_error(parent_path, folder_facts.error()));
  const bool shared_folder = platform::others_may_write(*folder_facts, platform::effective_user());
  const std::string staging_leaf = std::string(kStagingLeafPrefix) + random_uuid_text();
  const std::string backup_leaf = std::string(kBackupLeafPrefix) + random_uuid_text();

  const bool rollback = manifest.phase == RollbackPhase::restoring;
  const std::optional<WindowsTransactionState> previous = snapshot.windows_transaction;
  const bool displaces = rollback ? (snapshot.existed && snapshot.post_effect_sha256) : snapshot.existed;
  WindowsTransactionState state;
  state.direction = rollback ? Direction::rollback : Direction::forward;
  state.subphase = Subphase::staging_intent;
  state.staging_leaf = staging_leaf;
  if (displaces) state.backup_leaf = backup_leaf;
  if (rollback && previous) {
    state.displaced_state = previous->displaced_state;
    state.rollback_displaced_state = previous->installed_state;
  }
  ZORVIK_TRY(publish_target_transaction(directory, manifest, index, state));

  std::optional<FileHandle> displaced;
  std::optional<StampedDigest> displaced_digest;
  if (displaces) {
    std::optional<WindowsFileIdentity> expected_identity = snapshot.original_identity;
    if (rollback && previous && previous->direction) {
      const std::optional<WindowsFileIdentity> recorded =
          *previous->direction == Direction::rollback
              ? (previous->rollback_displaced_state ? std::optional(previous->rollback_displaced_state->identity)
                                                    : std::nullopt)
              : previous->installed_identity;
      if (recorded) expected_identity = recorded;
    }
    const std::optional<std::string>& expected_digest =
        rollback ? snapshot.post_effect_sha256 : snapshot.content_sha256;
    auto file = ZORVIK_TRY(open_mutation_handle(target));
    auto identity = ZORVIK_TRY(read_file_id_info(file, display_path(target)));
    if (!expected_identity || identity != *expected_identity) {
      return fail(
          tool_error_new("file_identity_changed", "Windows overwrite target no longer has its snapshotted FileIdInfo"));
    }
    if (!expected_digest) return fail(rollback_corrupt("Windows expected content hash is missing"));
    std::optional<ExpectedDacl> dacl;
    if (snapshot.dacl_descriptor && snapshot.dacl_protected) {
      dacl = ExpectedDacl{*snapshot.dacl_descriptor, *snapshot.dacl_protected};
    }
    // One digest of the open file serves both the check against the record and the state
    // recorded for the displaced file: the caller's, when nothing has written the file since.
    std::optional<StampedDigest> known;
    if (content.displaced_known) known = *content.displaced_known;
    auto current = ZORVIK_TRY(digest_unless_written(file, target, known, false));
    auto captured = ZORVIK_TRY(capture_state_with_digest(file, target, current.sha256));
    displaced_digest = std::move(current);
    ZORVIK_TRY(compare_object_state(captured, target, identity, *expected_digest, {}, snapshot.basic_info, dacl));
    (rollback ? state.rollback_displaced_state : state.displaced_state) = std::move(captured);
    displaced = std::move(file);
  } else {
    (rollback ? state.rollback_displaced_state : state.displaced_state).reset();
  }

  // A prefilled staging file gets its name only once its identity is published: until then a
  // crash leaves nothing, afterwards the name holds the recorded object.
  bool named = content.prefilled == nullptr;
  std::optional<FileHandle> created;
  if (named) created = ZORVIK_TRY(create_sibling_by_parent_handle(parent.folder, staging_leaf));
  FileHandle staging = named ? std::move(*created) : std::move(*content.prefilled);

  // Steps 9 to 13: any failure removes the staging file again.
  const auto filled = [&]() -> Result<void> {
    if (displaced) {
      ZORVIK_TRY(copy_user_attributes(*displaced, staging, target));
    }
    if (snapshot.dacl_descriptor && snapshot.dacl_protected) {
      ZORVIK_TRY(restore_dacl_by_handle(staging, *snapshot.dacl_descriptor, *snapshot.dacl_protected));
    } else if (!snapshot.existed) {
      if (auto moded = set_new_file_mode(staging, parent_path); !moded) return fail(moded.error());
    }
    auto staging_identity = ZORVIK_TRY(read_file_id_info(staging, display_path(parent_path / staging_leaf)));
    state.staging_identity = staging_identity;
    state.subphase = Subphase::staging_created;
    ZORVIK_TRY(publish_target_transaction(directory, manifest, index, state));
    // Bytes written from memory are those the caller hashed; copied bytes are hashed as they are
    // written, and must be the ones the caller named before anything is displaced; a prefilled
    // file holds the bytes hashed as they were written into it. The caller's check of the
    // installed file reads it back only where others may write its folder.
    if (!named) {
      if (auto linked = platform::link_nameless_file(staging, parent.folder, staging_leaf); !linked) {
        return fail(io_error_to_tool_error(parent_path / staging_leaf, linked.error()));
      }
      named = true;
    } else if (content.source) {
      auto copied = ZORVIK_TRY(copy_in_two_halves(*content.source, staging, target));
      if (copied != content.sha256) {
        return fail(
            tool_error_new("rollback_hash_mismatch", "rollback snapshot content does not match its durable digest"));
      }
    } else {
      ZORVIK_TRY(write_in_two_halves(staging, target, content.bytes));
    }
    if (snapshot.basic_info) {
      ZORVIK_TRY(restore_basic_info(staging, *snapshot.basic_info, target));
    }
    ZORVIK_TRY(flush_staged(staging, target));
    std::string staged_digest = content.sha256;
    auto installed = ZORVIK_TRY(capture_state_with_digest(staging, target, std::move(staged_digest)));
    if (installed.identity != *state.staging_identity) {
      return fail(tool_error_new("file_identity_changed", "Windows staging identity changed while writing content"));
    }
    state.installed_state = std::move(installed);
    state.subphase = Subphase::staged;
    // A completion: the next change to the disk is announced by displace_intent or
    // install_intent, whose folder flush makes this one durable with it.
    return publish_target_transaction(directory, manifest, index, state, FolderFlush::with_next);
  }();
  if (!filled) {
    if (!named) return fail(filled.error());
    if (auto removed = delete_by_fixed_handle(staging, parent.folder, staging_leaf); !removed) {
      return fail(tool_error_with_message(
          "windows_staging_cleanup_failed",
          filled.error().message + "; staging cleanup also failed: " + removed.error().message));
    }
    return fail(filled.error());
  }

  if (displaced) {
    state.backup_identity = (rollback ? state.rollback_displaced_state : state.displaced_state)->identity;
    state.subphase = Subphase::displace_intent;
    ZORVIK_TRY(publish_target_transaction(directory, manifest, index, state));
    ZORVIK_TRY(rename_by_parent_handle(*displaced, parent.folder, leaf, backup_leaf));
    ZORVIK_TRY(flush_target_folder(parent.folder, parent_path));
    state.subphase = Subphase::displaced;
    // install_intent follows at once and flushes the folder for both.
    ZORVIK_TRY(publish_target_transaction(directory, manifest, index, state, FolderFlush::with_next));
  }
  state.subphase = Subphase::install_intent;
  ZORVIK_TRY(publish_target_transaction(directory, manifest, index, state));
  if (auto renamed = rename_by_parent_handle(staging, parent.folder, staging_leaf, leaf); !renamed) {
    return fail(tool_error_with_message("windows_transaction_install_failed",
                                        "Windows no-replace install failed: " + renamed.error().message));
  }
  ZORVIK_TRY(flush_target_folder(parent.folder, parent_path));
  state.installed_identity = state.staging_identity;
  state.subphase = Subphase::installed;
  ZORVIK_TRY(publish_target_transaction(directory, manifest, index, state, installed_flush));
  // No flush of the installed file here: everything this overwrite gives it (content, access
  // list, owner, attributes, times and bits) was set before `flush_staged` made it durable, and
  // afterwards the overwrite only read it and changed its name, which the folder flush above
  // made durable.
  return OverwriteHandles{std::move(displaced),
                          displaces ? backup_leaf : std::string(),
                          std::move(parent.folder),
                          target,
                          std::move(staging),
                          std::move(displaced_digest),
                          shared_folder};
}

Result<void> verify_installed_object(const OverwriteHandles& handles, const WindowsFileIdentity& identity,
                                     std::string_view content_sha256, const std::vector<WindowsStreamDigest>& streams,
                                     const std::optional<WindowsBasicInfo>& basic_info,
                                     const std::optional<ExpectedDacl>& dacl) {
  if (handles.shared_folder) {
    return verify_object_state(handles.installed, handles.target, identity, content_sha256, streams, basic_info, dacl);
  }
  return verify_object_state_with_digest(handles.installed, handles.target, identity, content_sha256, content_sha256,
                                         streams, basic_info, dacl);
}

Result<FileHandle> open_snapshot_file(const fs::path& directory, const RollbackSnapshot& snapshot) {
  if (!snapshot.snapshot_file) return fail(rollback_corrupt("existing target has no snapshot file"));
  const fs::path path = directory / *snapshot.snapshot_file;
  auto file = platform::open_for_reading_nofollow(path);
  if (!file) {
    if (file.error().value() == ELOOP)
      return fail(rollback_corrupt("rollback snapshot is not a regular no-follow file"));
    return fail(io_error_to_tool_error(path, file.error()));
  }
  auto facts = platform::stat_descriptor(*file);
  if (!facts) return fail(io_error_to_tool_error(path, facts.error()));
  if (facts->kind != platform::DescriptorFacts::Kind::regular) {
    return fail(rollback_corrupt("rollback snapshot is not a regular no-follow file"));
  }
  ZORVIK_TRY(refuse_hard_links(*file, path));
  return std::move(*file);
}

Result<void> verify_snapshot_file(const fs::path& directory, const RollbackSnapshot& snapshot) {
  auto file = ZORVIK_TRY(open_snapshot_file(directory, snapshot));
  auto streamed = ZORVIK_TRY(stream_content_digest(file, directory / *snapshot.snapshot_file, kMaxTargetBytes));
  if (streamed.over_limit || !snapshot.content_sha256 || streamed.sha256 != *snapshot.content_sha256) {
    return fail(
        tool_error_new("rollback_hash_mismatch", "rollback snapshot content does not match its durable digest"));
  }
  return {};
}

Result<std::string> read_verified_snapshot(const fs::path& directory, const RollbackSnapshot& snapshot) {
  auto file = ZORVIK_TRY(open_snapshot_file(directory, snapshot));
  const fs::path path = directory / *snapshot.snapshot_file;
  const std::uint64_t recorded = std::min<std::uint64_t>(snapshot.bytes, kMaxTargetBytes);
  auto bytes = platform::read_at_most(file, static_cast<std::size_t>(recorded) + 1);
  if (!bytes) return fail(io_error_to_tool_error(path, bytes.error()));
  if (bytes->size() > recorded || !snapshot.content_sha256 || sha256_hex_text(*bytes) != *snapshot.content_sha256) {
    return fail(
        tool_error_new("rollback_hash_mismatch", "rollback snapshot content does not match its durable digest"));
  }
  return std::move(*bytes);
}

Result<void> verify_dacl_prestate(const fs::path& target, const RollbackSnapshot& snapshot) {
  if (!snapshot.existed) return {};
  auto facts = platform::describe_path(target, false);
  if (!facts) return fail(io_error_to_tool_error(target, facts.error()));
  const bool readonly = (facts->permission_bits & 0200) == 0;
  if (readonly != snapshot.readonly) {
    return fail(tool_error_with_message("rollback_prestate_mismatch",
                                        display_path(target) + " metadata changed after snapshot"));
  }
  auto file = platform::open_existing_nofollow(target, false);
  if (!file) return fail(io_error_to_tool_error(target, file.error()));
  auto same =
      ZORVIK_TRY(open_identified_file(*file, target, facts->kind == platform::DescriptorFacts::Kind::directory));
  if (!same) return fail(tool_error_new("path_changed", "security descriptor target changed while opening its handle"));
  auto dacl = ZORVIK_TRY(read_dacl_by_handle(*file, target));
  auto digest = dacl_digest(dacl.descriptor, dacl.is_protected);
  if (!digest) return fail(unsafe_dacl());
  if (!snapshot.dacl_sha256 || *digest != *snapshot.dacl_sha256) {
    return fail(
        tool_error_with_message("rollback_prestate_mismatch", display_path(target) + " DACL changed after snapshot"));
  }
  return {};
}

Result<void> cleanup_displaced_object(const fs::path& directory, RollbackManifest& manifest, std::size_t index,
                                      OverwriteHandles& handles, FolderFlush cleanup_flush) {
  if (index >= manifest.targets.size() || !manifest.targets[index].windows_transaction) {
    return fail(rollback_corrupt("Windows transaction state is missing"));
  }
  WindowsTransactionState state = *manifest.targets[index].windows_transaction;
  state.subphase = Subphase::cleanup_intent;
  ZORVIK_TRY(publish_target_transaction(directory, manifest, index, state));
  if (handles.displaced) {
    const bool rollback = state.direction == Direction::rollback;
    const auto& recorded = rollback ? state.rollback_displaced_state : state.displaced_state;
    if (!recorded) return fail(rollback_corrupt("displaced object state is missing"));
    const fs::path backup = handles.target.parent_path() / handles.backup_leaf;
    // Read again only when its stamp says something may have written it since its check.
    auto current = ZORVIK_TRY(digest_unless_written(*handles.displaced, backup, handles.displaced_digest, true));
    ZORVIK_TRY(verify_persisted_object_with_digest(*handles.displaced, backup, *recorded, current.sha256));
    ZORVIK_TRY(delete_by_fixed_handle(*handles.displaced, handles.parent, handles.backup_leaf));
    handles.displaced.reset();
    ZORVIK_TRY(flush_target_folder(handles.parent, handles.target.parent_path()));
  }
  if (!manifest.targets[index].windows_transaction) return fail(rollback_corrupt("cleanup state disappeared"));
  state = *manifest.targets[index].windows_transaction;
  state.subphase = Subphase::cleanup;
  return publish_target_transaction(directory, manifest, index, state, cleanup_flush);
}

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::files::test_seams {
void set_content_observer(std::function<std::optional<std::error_code>(ContentStep, std::size_t)> observer) {
  content_observer() = std::move(observer);
}
}  // namespace zorvik::files::test_seams
#endif
