// The private store of undo records and the checks every restore and every start runs before
// it trusts a record: the store folder `private-rollback-v2` in the data folder (one folder per
// record, named by its reference), the clock that stamps and expires records, and the checks of
// a record folder, of its manifest file, of the manifest's scope and of the manifest's contents.
//
// Nothing here changes a record: a check that fails leaves the entry exactly as found and the
// caller decides. The checks hold no lock and keep no descriptor once they return.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/files/manifest.h"
#include "core/files/records.h"
#include "core/foundation/path_rules.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

inline constexpr std::string_view kRollbackStoreName = "private-rollback-v2";
inline constexpr std::uint64_t kMaxRollbackLifetimeMs = 86'400'000;
inline constexpr std::uint64_t kMaxTargetBytes = 33'554'432;
inline constexpr std::size_t kMaxTargets = 8;
inline constexpr std::size_t kMaxBatchTargets = 128;
inline constexpr std::size_t kMaxStreams = 64;
inline constexpr std::size_t kMaxStreamNameBytes = 4096;

// "rollback_corrupt" naming the case: a record that the store or a restore cannot act on.
Error rollback_corrupt(std::string_view message);

// The store folder in the data folder: created with its missing parents (each new folder 0700)
// when missing, and only then made owner-only; refused when a link lies anywhere on its path;
// checked as "rollback store" by `open_protected_rollback_directory` every time.
// "rollback_unavailable" without a data folder; "io_error" "create <path>: ..." when it cannot
// be created.
Result<std::filesystem::path> open_rollback_store();

// Makes an existing folder owner-only (mode 0700, owner the effective user, no extra access
// entries): "io_error" "harden private rollback directory: ..." when it cannot.
Result<void> harden_rollback_directory(const std::filesystem::path& path);

// Milliseconds since 1970 from the system's real-time clock; "io_error" "read system time: ..."
// when the clock reads before 1970.
Result<std::uint64_t> current_unix_millis();

// A name that stays inside its folder: 1 to 255 bytes, none of "\", "/", ":" and NUL, not "."
// or "..".
bool is_safe_leaf_name(std::string_view name);
// 64 lowercase hexadecimal digits, as every digest of a record is written.
bool is_hex64(std::string_view text);

// At most 64 records, names 1..4,096 bytes in strictly ascending byte order, sizes at most
// 32 MiB, digests 64 lowercase hex digits.
bool stream_inventory_canonical(const std::vector<WindowsStreamDigest>& streams);

// Whether a recorded object state is the object a snapshot describes: a well-formed access
// descriptor whose digest is the recorded one, a well-formed content digest equal to
// `expected_sha256` (an absent one never matches), a canonical stream inventory; with
// `strict_identity`, the snapshot's original identity equal to the state's; and, for a target
// that existed, the snapshot's access digest, modification time and attribute bits and stream
// inventory equal to the state's.
bool object_state_matches_snapshot(const WindowsPersistedObjectState& state, const RollbackSnapshot& snapshot,
                                   const std::optional<std::string>& expected_sha256, bool strict_identity);
// The same on a state that may not have been recorded, in the five forms recovery asks.
bool present_and_differs_from_pre_state(const std::optional<WindowsPersistedObjectState>& state,
                                        const RollbackSnapshot& snapshot);
bool absent_or_differs_from_post_effect(const std::optional<WindowsPersistedObjectState>& state,
                                        const RollbackSnapshot& snapshot);
bool absent_or_equals_pre_state(const std::optional<WindowsPersistedObjectState>& state,
                                const RollbackSnapshot& snapshot);
bool present_and_equals_post_effect(const std::optional<WindowsPersistedObjectState>& state,
                                    const RollbackSnapshot& snapshot);
bool present_and_equals_pre_state(const std::optional<WindowsPersistedObjectState>& state,
                                  const RollbackSnapshot& snapshot);

// A store folder (`description` names it in messages: "rollback store", "rollback reference
// directory", ...) must be a real folder, reached through no link, owned by the effective user
// and granting nobody else anything, and still the folder its path names once opened.
// "symlink_refused" for a link on the path; "io_error" "inspect <N>: ..."; else
// "rollback_recovery_unsafe_entry" "<N> is not a real private directory", "<N> has an unexpected
// owner or DACL: ..." or "<N> changed while opening its directory handle". Answers the folder's
// open handle.
Result<platform::FileHandle> open_protected_rollback_directory(const std::filesystem::path& path,
                                                               std::string_view description);

// A record folder `name` of the store, opened through the store's checked handle: a real folder
// right inside it (a link or anything else is refused by the open itself, "rollback store contains
// a non-directory or linked entry"), owned by the effective user and granting nobody else anything
// ("<description> has an unexpected owner or DACL: ..."). A walk over the store then needs no path
// lookup per record; `user` is the effective user, read once for the walk.
Result<platform::FileHandle> open_rollback_store_entry(const platform::FileHandle& store, const std::string& name,
                                                       std::string_view description, uid_t user);

// The bytes of a manifest file: a regular owner-only file of at most 262,144 bytes, never read
// past one byte more. "rollback_recovery_unsafe_entry" otherwise.
Result<std::string> read_rollback_manifest_bounded(const std::filesystem::path& path);
// The same for the manifest of the record folder `name` of the store at `store`, opened with
// `open_rollback_store_entry`; the two name the file in messages, `user` as there.
Result<std::string> read_rollback_manifest_in(const platform::FileHandle& record, const std::filesystem::path& store,
                                              std::string_view name, uid_t user);

// The scope of a manifest when its identifiers pass `rollback_scope_ids` and its digest is the
// stored one; "rollback_scope_tampered" otherwise.
Result<RollbackScopeEnvelope> check_rollback_scope_digest(const RollbackScopeEnvelope& scope,
                                                          std::string_view scope_sha256);

// Whether a parsed manifest is consistent in everything a restore relies on: bounds, targets,
// digests, stored access lists, identities, stream inventories, each target's transaction state
// for the step it reached, pre-states and the journal. "rollback_corrupt" (or the path checks'
// own refusals) for the first fault. A target path is an absolute path in the strict form of
// `normalize_authorization_path`; two targets are the same only when their bytes are.
// `locations` are the protected locations of the caller's operation (worked out now when none).
Result<void> recover_rollback_store(const RollbackManifest& manifest,
                                    const foundation::SensitiveLocations* locations = nullptr);

// The caller's protected locations when it gave them, else those worked out now and kept in
// `worked_out`, so that one operation compares every path against the same locations.
const foundation::SensitiveLocations& given_or_current_locations(
    const foundation::SensitiveLocations* given, std::optional<foundation::SensitiveLocations>& worked_out);

}  // namespace zorvik::files
