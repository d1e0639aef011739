#include "core/files/contract.h"

#include <cerrno>
#include <functional>
#include <limits>

#include "base/crypto.h"
#include "base/uuid.h"
#include "core/files/file_ops.h"
#include "core/files/helpers.h"
#include "core/files/move.h"
#include "core/files/object_checks.h"
#include "core/files/overwrite.h"
#include "core/files/restore.h"
#include "core/files/rollback_retention.h"
#include "core/files/rollback_store.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"
#include "platform/file_handle.h"
#include "platform/file_objects.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

#ifdef ZORVIK_TEST_SEAMS
std::function<std::optional<std::error_code>(const fs::path&)>& snapshot_flush_observer() {
  static std::function<std::optional<std::error_code>(const fs::path&)> observer;
  return observer;
}
#define SNAPSHOT_STEP(path)                                                                                     \
  if (snapshot_flush_observer()) {                                                                              \
    if (auto injected = snapshot_flush_observer()(path)) {                                                      \
      return fail(io_error("durably write " + display_path(path) + ": " + platform::io_error_text(*injected))); \
    }                                                                                                           \
  }
#else
#define SNAPSHOT_STEP(path) ((void)0)
#endif

// The user's text as the path a contract names: resolved, guarded, resolved once by descriptor
// without links to its canonical form, and guarded again in that form.
Result<fs::path> prepare_target(std::string_view text, const foundation::SensitiveLocations& locations) {
  auto resolved = ZORVIK_TRY(foundation::resolve_user_path(text));
  ZORVIK_TRY(guard_protected_path(resolved, &locations));
  auto canonical = ZORVIK_TRY(resolve_target_without_links(resolved, false));
  ZORVIK_TRY(guard_protected_path(canonical, &locations));
  return canonical;
}

std::uint64_t snapshot_cap(RollbackOperation operation) {
  switch (operation) {
    case RollbackOperation::binary_write:
    case RollbackOperation::batch:
      return kMaxTargetBytes;
    default:
      return kMaxTextSnapshotBytes;
  }
}

Error too_large(const fs::path& path, std::uint64_t cap) {
  return tool_error_with_message("rollback_too_large",
                                 display_path(path) + " exceeds the " + std::to_string(cap) + "-byte rollback cap");
}

// The copy of an open target as the snapshot file `path` of a record, at most `cap` bytes, with
// the digest of exactly what the record keeps, even when the target is being written meanwhile:
// where the file system shares blocks the copy is a clone (nothing written) and its digest is
// taken of the clone; elsewhere the bytes are read once, each piece hashed and written from the
// same buffer, so nothing reads them back. The copy is filled with no name where the file system
// can make such a file, so that nothing else can open it before it is complete and its digest is
// that of the bytes it holds, and named before its data is flushed; its name is flushed with the record folder by the
// manifest publication that names it, which comes before anything relies on the copy (a record is armed only after that
// publication).
Result<StreamedDigest> copy_into_snapshot(const platform::FileHandle& file, const fs::path& target,
                                          const fs::path& path, std::uint64_t cap) {
  const auto fill = [&](const platform::FileHandle& copy) -> Result<StreamedDigest> {
    // Asked for one byte more than the cap, so that a target grown past it is seen as too large
    // and never kept as a prefix.
    auto cloned = platform::clone_whole_file(file, copy, cap + 1);
    if (!cloned) return fail(io_error_to_tool_error(target, cloned.error()));
    StreamedDigest digest;
    if (*cloned) {
      if (**cloned > cap) return fail(too_large(target, cap));
      digest = ZORVIK_TRY(stream_content_digest(copy, path, cap));
      if (digest.over_limit || digest.bytes != **cloned) {
        return fail(io_error("durably write " + display_path(path) + ": the copy changed while it was read"));
      }
    } else {
      Sha256Stream stream;
      digest.bytes = ZORVIK_TRY(copy_content_hashed(file, copy, 0, cap + 1, stream, target));
      if (digest.bytes > cap) return fail(too_large(target, cap));
      digest.sha256 = hex_lower(stream.finish());
    }
    return digest;
  };
  const auto flush = [&](const platform::FileHandle& copy) -> Result<void> {
    SNAPSHOT_STEP(path);
    if (auto synced = platform::sync_file(copy); !synced) {
      return fail(io_error("durably write " + display_path(path) + ": " + platform::io_error_text(synced.error())));
    }
    return {};
  };
  if (auto nameless = platform::create_protected_nameless_file(path.parent_path())) {
    if (!*nameless) return fail(io_error("create " + display_path(path) + ": " + nameless->error().message));
    auto digest = ZORVIK_TRY(fill((*nameless)->file));
    auto linked = platform::link_nameless_file((*nameless)->file, (*nameless)->folder, path.filename().string());
    if (linked) {
      // A failed flush fails the minting, which removes the record folder with the copy in it.
      ZORVIK_TRY(flush((*nameless)->file));
      return digest;
    }
    // Where this system cannot name a nameless file by its descriptor, the copy is made again
    // under its name; the record folder removed meanwhile is this copy's failure.
    const auto folder = platform::stat_descriptor((*nameless)->folder);
    const bool folder_gone = folder && folder->link_count == 0;
    if (!platform::nameless_link_unsupported(linked.error()) || folder_gone) {
      return fail(io_error("create " + display_path(path) + ": " + platform::io_error_text(linked.error())));
    }
  }
  auto pending = platform::create_protected_pending_file(path);
  if (!pending) return fail(io_error("create " + display_path(path) + ": " + pending.error().message));
  // Until it is kept, every return removes the copy (the pending file's destructor).
  auto digest = ZORVIK_TRY(fill(pending->handle()));
  ZORVIK_TRY(flush(pending->handle()));
  platform::commit_pending_file(std::move(*pending));
  return digest;
}

// The saved state of target `index`: unborn when it does not exist, else its bytes written to
// the record folder and every fact a restore compares.
// `minted` receives the target's digest with the stamp it had before it was copied.
Result<RollbackSnapshot> snapshot_target(const fs::path& folder, std::size_t index, const fs::path& target,
                                         RollbackOperation operation, const foundation::SensitiveLocations& locations,
                                         std::optional<StampedDigest>& minted) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) {
    return fail(tool_error_new("unsafe_target", "filesystem roots cannot be rollback targets"));
  }
  if (!path_exists(parent)) {
    return fail(tool_error_with_message("parent_not_found",
                                        display_path(parent) + " must exist before minting an unborn-target rollback"));
  }
  auto opened_parent = ZORVIK_TRY(open_authorized_parent(parent, &locations));
  RollbackSnapshot s;
  s.target = display_path(target);
  s.parent_identity = opened_parent.identity;
  s.streams = std::vector<WindowsStreamDigest>{};
  auto facts = platform::describe_path(target, false);
  if (!facts) {
    if (facts.error().value() == ENOENT) return s;
    return fail(io_error_to_tool_error(target, facts.error()));
  }
  if (facts->kind == platform::DescriptorFacts::Kind::directory ||
      facts->kind == platform::DescriptorFacts::Kind::symlink) {
    return fail(tool_error_with_message("unsupported_file_type",
                                        "rollback target " + display_path(target) + " must be a regular file"));
  }
  if (facts->size > kMaxTargetBytes) return fail(too_large(target, kMaxTargetBytes));
  auto file = ZORVIK_TRY(open_link_free_checked(target, &locations));
  const std::uint64_t cap = snapshot_cap(operation);
  const std::string leaf = "target-" + std::to_string(index) + ".bin";
  auto stamped = ZORVIK_TRY(stamp_before_reading(file, target));
  auto copied = ZORVIK_TRY(copy_into_snapshot(file, target, folder / leaf, cap));
  stamped.sha256 = copied.sha256;
  minted = std::move(stamped);
  auto dacl = ZORVIK_TRY(read_dacl_by_handle(file, target));
  auto dacl_sha = dacl_digest(dacl.descriptor, dacl.is_protected);
  if (!dacl_sha) {
    return fail(tool_error_new("unsafe_security_descriptor", "Windows snapshot DACL is malformed or out of bounds"));
  }
  auto identity = ZORVIK_TRY(read_file_id_info(file, display_path(target)));
  auto basic = ZORVIK_TRY(read_basic_info(file, target));
  auto streams = ZORVIK_TRY(read_windows_streams(file, target));
  s.existed = true;
  s.bytes = copied.bytes;
  s.content_sha256 = std::move(copied.sha256);
  s.snapshot_file = leaf;
  s.readonly = basic_info_readonly(basic);
  s.dacl_sha256 = std::move(*dacl_sha);
  s.dacl_descriptor = std::move(dacl.descriptor);
  s.dacl_protected = dacl.is_protected;
  s.original_identity = identity;
  s.basic_info = basic;
  s.streams = std::move(streams);
  return s;
}

Result<RollbackManifest> build_record(const fs::path& folder, const std::string& reference,
                                      const RollbackScopeEnvelope& scope, RollbackOperation operation,
                                      const std::vector<std::string>& targets, std::chrono::nanoseconds ttl,
                                      const foundation::SensitiveLocations* given,
                                      std::vector<std::optional<StampedDigest>>& minted) {
  // Worked out once for the whole minting (or taken from the caller's operation): every guard
  // below compares against the same locations.
  std::optional<foundation::SensitiveLocations> worked_out;
  const foundation::SensitiveLocations& locations = given_or_current_locations(given, worked_out);
  std::vector<fs::path> seen;
  RollbackManifest manifest;
  for (std::size_t n = 0; n < targets.size(); ++n) {
    auto target = ZORVIK_TRY(prepare_target(targets[n], locations));
    for (const fs::path& earlier : seen) {
      auto same = ZORVIK_TRY(foundation::same_authorization_path(target, earlier));
      if (same) return fail(tool_error_invalid_args("rollback targets must be unique"));
    }
    seen.push_back(target);
    auto snapshot = ZORVIK_TRY(snapshot_target(folder, n, target, operation, locations, minted.emplace_back()));
    manifest.targets.push_back(std::move(snapshot));
  }
  auto now = ZORVIK_TRY(current_unix_millis());
  const auto ttl_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count());
  manifest.version = kRollbackManifestVersion;
  manifest.reference = reference;
  manifest.scope = scope;
  manifest.scope_sha256 = rollback_scope_digest(scope);
  manifest.operation = operation;
  manifest.created_at_ms = now;
  manifest.expires_at_ms = ttl_ms > std::numeric_limits<std::uint64_t>::max() - now
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now + ttl_ms;
  manifest.phase = RollbackPhase::snapshotted;
  ZORVIK_TRY(refuse_while_halted());
  ZORVIK_TRY(write_rollback_manifest(folder, manifest));
  return manifest;
}

// Removes a record folder that never became a record, and flushes the store so that a power
// loss cannot bring back the folder whose name was already made durable; a failure leaves it to
// start-up checks.
void remove_record_folder(const fs::path& store, const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (auto opened = platform::open_directory(store)) (void)flush_handle_tolerant(*opened, store);
}

Result<void> flush_folder(const fs::path& folder) {
#ifdef ZORVIK_TEST_SEAMS
  if (auto injected = test_seams::folder_flush_point(folder)) return fail(io_error_to_tool_error(folder, *injected));
#endif
  auto opened = platform::open_directory(folder);
  if (!opened) return fail(io_error_to_tool_error(folder, opened.error()));
  return flush_handle_tolerant(*opened, folder);
}

// The store's entry for a new record folder, flushed before anything is recorded in the folder.
// Every later step of the change relies on the record surviving a power loss, and a folder's new
// name is durable only once the folder that holds it is flushed: the publications flush the
// record folder itself, which makes its contents durable, not its name in the store. Without
// this a power loss in the middle of an overwrite could take the whole record with it and leave
// the owner's previous file under its hidden backup name with nothing to bring it back.
Result<void> flush_record_folder_entry(const fs::path& store, [[maybe_unused]] const fs::path& folder) {
  SNAPSHOT_STEP(folder);
  return flush_folder(store);
}

}  // namespace

Result<fs::path> canonical_target_path(const fs::path& path) {
  fs::path existing = path;
  for (;;) {
    auto facts = platform::describe_path(existing, false);
    if (facts) break;
    if (facts.error().value() != ENOENT) return fail(io_error_to_tool_error(existing, facts.error()));
    if (!existing.has_filename() || !existing.has_parent_path() || existing.parent_path() == existing) {
      return fail(io_error_to_tool_error(path, facts.error()));
    }
    existing = existing.parent_path();
  }
  if (auto real = platform::real_path_of(existing); !real) return fail(io_error_to_tool_error(existing, real.error()));
  return foundation::canonicalize_with_missing_tail(path);
}

Result<RollbackContract> mint_rollback_contract(const RollbackScopeEnvelope& scope, RollbackOperation operation,
                                                const std::vector<std::string>& targets, std::chrono::nanoseconds ttl,
                                                RollbackManifest* minted,
                                                const foundation::SensitiveLocations* locations) {
  ZORVIK_TRY(refuse_while_halted());
  if (ttl <= std::chrono::nanoseconds::zero() || ttl > kMaxContractLifetime) {
    return fail(tool_error_invalid_args("rollback contract ttl must be between one nanosecond and 24 hours"));
  }
  auto store = ZORVIK_TRY(open_rollback_store());
  // A long run of changes must not leave a store that every later pass has to read whole.
  ZORVIK_TRY(bound_rollback_store(scope));
  const std::string reference = std::string(kRollbackReferencePrefix) + random_uuid_text();
  const fs::path folder = store / reference;
  std::error_code error;
  if (!fs::create_directory(folder, error)) {
    if (!error) error = std::make_error_code(std::errc::file_exists);
    return fail(io_error("create " + display_path(folder) + ": " + platform::io_error_text(error)));
  }
  // A folder without a manifest would stop every later start at the store checks: whatever
  // fails from here on, hardening included, takes the folder away again.
  if (auto hardened = harden_rollback_directory(folder); !hardened) {
    remove_record_folder(store, folder);
    return fail(hardened.error());
  }
  if (auto flushed = flush_record_folder_entry(store, folder); !flushed) {
    remove_record_folder(store, folder);
    return fail(flushed.error());
  }
  std::vector<std::optional<StampedDigest>> stamps;
  auto manifest = build_record(folder, reference, scope, operation, targets, ttl, locations, stamps);
  if (!manifest) {
    remove_record_folder(store, folder);
    return fail(manifest.error());
  }
  RollbackContract contract{reference, folder,           manifest->scope_sha256, manifest->expires_at_ms,
                            operation, std::move(stamps)};
  if (minted) *minted = std::move(*manifest);
  return contract;
}

Result<RollbackManifest> check_rollback_contract(const RollbackContract& contract, const RollbackScopeEnvelope& scope,
                                                 RollbackOperation operation,
                                                 const std::vector<fs::path>& exact_targets,
                                                 const foundation::SensitiveLocations* locations) {
  if (rollback_scope_digest(scope) != contract.scope_sha256 || operation != contract.operation) {
    return fail(tool_error_new("rollback_contract_mismatch",
                               "rollback contract scope or operation does not match this mutation"));
  }
  auto now = ZORVIK_TRY(current_unix_millis());
  if (contract.expires_at_ms < now) {
    return fail(tool_error_new("rollback_contract_expired", "rollback contract expired before mutation"));
  }
  auto manifest = ZORVIK_TRY(reload_rollback_manifest(contract, locations));
  if (manifest.phase != RollbackPhase::snapshotted) {
    return fail(tool_error_new("rollback_contract_replayed",
                               "rollback mutation contract has already been armed, committed, or restored"));
  }
  const auto mismatch = [] {
    return fail(
        tool_error_new("rollback_contract_mismatch", "rollback contract targets do not exactly match this mutation"));
  };
  if (exact_targets.size() != manifest.targets.size()) return mismatch();
  for (std::size_t i = 0; i < exact_targets.size(); ++i) {
    auto same = ZORVIK_TRY(foundation::same_authorization_path(exact_targets[i], manifest.targets[i].target));
    if (!same) return mismatch();
  }
  return manifest;
}

namespace {

// The target of `s` still as snapshotted, by its content digest (or its absence) and, when it
// existed, its access list; the digest taken, with its stamp, for the steps after.
Result<std::optional<StampedDigest>> verify_target_prestate(const RollbackSnapshot& s,
                                                            const foundation::SensitiveLocations* locations,
                                                            const StampedDigest* minted = nullptr) {
  const fs::path target(s.target);
  auto stamped = ZORVIK_TRY(rollback_content_digest_stamped(target, locations, minted));
  const std::optional<std::string> digest = stamped ? std::optional(stamped->sha256) : std::nullopt;
  if (digest != s.content_sha256) {
    return fail(tool_error_with_message("rollback_prestate_mismatch",
                                        s.target + " changed after rollback snapshot publication"));
  }
  if (s.existed) ZORVIK_TRY(verify_dacl_prestate(target, s));
  return stamped;
}

}  // namespace

Result<void> verify_rollback_prestate(const fs::path& directory, const std::vector<RollbackSnapshot>& targets,
                                      const foundation::SensitiveLocations* locations) {
  for (const RollbackSnapshot& s : targets) {
    ZORVIK_TRY(verify_target_prestate(s, locations));
    if (s.existed) ZORVIK_TRY(verify_snapshot_file(directory, s));
  }
  return {};
}

Result<void> arm_rollback_manifest(const fs::path& directory, RollbackManifest& manifest,
                                   const std::vector<std::optional<std::string>>& post_effect, FolderFlush flush) {
  for (std::size_t i = 0; i < post_effect.size() && i < manifest.targets.size(); ++i) {
    manifest.targets[i].post_effect_sha256 = post_effect[i];
  }
  manifest.phase = RollbackPhase::prepared;
  return write_rollback_manifest(directory, manifest, flush);
}

namespace {

Error copy_too_large(std::uint64_t bytes) {
  return tool_error_invalid_args(std::to_string(bytes) + " bytes exceeds the " + std::to_string(kMaxTargetBytes) +
                                 "-byte cap for a binary write");
}

// A copy's content, read once from its source and hashed as it was written into a file with no
// name in the target's verified folder, which nothing else can open: the staging file-to-be.
struct PrefilledCopy {
  FileHandle file;
  StreamedDigest digest;
};

// Fills the copy of `source` for target `s` before anything is announced: the file has no name,
// so a crash leaves nothing of it. None where the file system cannot make such a file.
Result<std::optional<PrefilledCopy>> prefill_copy(const FileHandle& source, const fs::path& target,
                                                  const RollbackSnapshot& s,
                                                  const foundation::SensitiveLocations& locations) {
  auto parent = ZORVIK_TRY(open_authorized_parent(target.parent_path(), &locations));
  if (!s.parent_identity || parent.identity != *s.parent_identity) {
    return fail(tool_error_new("path_changed", "authorized Windows parent identity changed before transaction"));
  }
  auto made = platform::create_nameless_private_file(parent.folder);
  if (!made) return std::optional<PrefilledCopy>();
  if (!*made) return fail(io_error_to_tool_error(target, made->error()));
  PrefilledCopy copy{std::move(**made), {}};
  Sha256Stream stream;
  // One byte more than the cap, so that a source grown past it is refused, never cut short.
  copy.digest.bytes = ZORVIK_TRY(copy_content_hashed(source, copy.file, 0, kMaxTargetBytes + 1, stream, target));
  if (copy.digest.bytes > kMaxTargetBytes) return fail(copy_too_large(copy.digest.bytes));
  copy.digest.sha256 = hex_lower(stream.finish());
  return std::optional<PrefilledCopy>(std::move(copy));
}

// The contracted write of `content` (`bytes` long, its digest the caller's), as
// `write_file_under_contract` describes it; with `copy_from`, of that open file's whole content
// instead, as `write_copy_under_contract` describes it.
Result<ContractedWriteOutcome> contracted_overwrite(const RollbackContract& contract,
                                                    const RollbackScopeEnvelope& scope, std::string_view path,
                                                    const OverwriteContent& content, std::uint64_t bytes,
                                                    RollbackOperation operation,
                                                    const foundation::SensitiveLocations* given,
                                                    const FileHandle* copy_from = nullptr) {
  auto guard = ZORVIK_TRY(lock_rollback_mutation());
  ZORVIK_TRY(refuse_while_halted());
  // Worked out once for the whole write (or taken from the caller's operation): every guard and
  // manifest check below compares against the same locations, while each still looks at the
  // files as they are at its own step.
  std::optional<foundation::SensitiveLocations> worked_out;
  const foundation::SensitiveLocations& locations = given_or_current_locations(given, worked_out);
  auto target = ZORVIK_TRY(prepare_target(path, locations));
  auto checked = ZORVIK_TRY(check_rollback_contract(contract, scope, operation, {target}, &locations));
  // The target as snapshotted. Its snapshot file is not read back: it was filled nameless in the
  // owner-only record folder, each piece hashed as it was written, and named only once complete,
  // so its digest is that of the bytes it holds; an undo still checks it before relying on it.
  // The minting's digest of the target stands for it while its stamp does.
  const StampedDigest* minted =
      !contract.minted.empty() && contract.minted.front() ? &*contract.minted.front() : nullptr;
  auto prestate = ZORVIK_TRY(verify_target_prestate(checked.targets.front(), &locations, minted));
  OverwriteContent with_prestate = content;
  std::optional<PrefilledCopy> prefilled;
  if (copy_from) {
    prefilled = ZORVIK_TRY(prefill_copy(*copy_from, target, checked.targets.front(), locations));
    StreamedDigest copied;
    if (prefilled) {
      copied = prefilled->digest;
      with_prestate.prefilled = &prefilled->file;
    } else {
      // No nameless file here: the digest from a pass of its own, and the staging file filled
      // from the source again, hashed as it is written and compared with it.
      copied = ZORVIK_TRY(stream_content_digest(*copy_from, target, kMaxTargetBytes));
      if (copied.over_limit) return fail(copy_too_large(copied.bytes));
      with_prestate.source = copy_from;
    }
    with_prestate.sha256 = copied.sha256;
    bytes = copied.bytes;
  }
  const std::string digest = with_prestate.sha256;
  // Until the overwrite's first publication (staging_intent, flushed) nothing changes on disk:
  // a crash before it leaves the record snapshotted or prepared with the target untouched,
  // which start-up treats alike, so the arming leaves its folder flush to that publication.
  ZORVIK_TRY(arm_rollback_manifest(contract.directory, checked, {digest}, FolderFlush::with_next));
  // Armed: from here a stop leaves the record prepared, and start-up recovery restores it.
  ZORVIK_TRY(refuse_while_halted());
  auto manifest = ZORVIK_TRY(reload_rollback_manifest(contract, &locations));
  const RollbackSnapshot snapshot = manifest.targets.front();
  // installed is a completion followed, before anything changes on disk, by committed and the
  // cleanup's intent, which is flushed. The last publication, cleanup, flushes the folder before
  // the write answers: a record found at cleanup_intent sends every start to the target's folder
  // again, and a folder moved since then stops the start-up recovery.
  // The pre-state check's digest of the target stands for the displacement's while nothing has
  // written the target since.
  if (prestate) with_prestate.displaced_known = &*prestate;
  auto handles =
      transactional_overwrite(contract.directory, manifest, 0, with_prestate, &locations, FolderFlush::with_next);
  if (!handles) return fail(rollback_after_failed_mutation(contract, scope, handles.error()));
  const auto& transaction = manifest.targets.front().windows_transaction;
  if (!transaction || !transaction->installed_identity) {
    return fail(tool_error_new("rollback_corrupt", "installed FileIdInfo is missing"));
  }
  std::optional<ExpectedDacl> dacl;
  if (snapshot.dacl_descriptor && snapshot.dacl_protected) {
    dacl = ExpectedDacl{*snapshot.dacl_descriptor, *snapshot.dacl_protected};
  }
  if (auto installed =
          verify_installed_object(*handles, *transaction->installed_identity, digest, {}, snapshot.basic_info, dacl);
      !installed) {
    return fail(rollback_after_failed_mutation(contract, scope, installed.error()));
  }
  auto committed = reload_rollback_manifest(contract, &locations);
  if (!committed) return fail(rollback_after_failed_mutation(contract, scope, committed.error()));
  committed->phase = RollbackPhase::committed;
  // The commit's folder flush is the cleanup's: its first step, cleanup_intent, is published
  // with the folder flushed before anything changes on disk. Until then a power loss leaves the
  // record installed, which start-up undoes, while the write has not answered yet.
  if (auto written = write_rollback_manifest(contract.directory, *committed, FolderFlush::with_next); !written) {
    return fail(rollback_after_failed_mutation(contract, scope, written.error()));
  }
  // Committed: a failed cleanup is reported as it is, never undone. One that failed before its
  // intent was flushed leaves the commit to this flush, so that a power loss cannot take back a
  // write whose record says committed.
  if (auto cleaned = cleanup_displaced_object(contract.directory, *committed, 0, *handles); !cleaned) {
    if (auto flushed = flush_folder(contract.directory); !flushed) {
      return fail(tool_error_with_message(
          cleaned.error().code,
          cleaned.error().message + "; the undo record's flush also failed: " + flushed.error().message));
    }
    return fail(cleaned.error());
  }
  return ContractedWriteOutcome{display_path(target),
                                bytes,
                                snapshot.existed,
                                !snapshot.existed,
                                contract.reference,
                                snapshot.existed ? snapshot.bytes : 0,
                                digest};
}

}  // namespace

Result<ContractedWriteOutcome> write_file_under_contract(const RollbackContract& contract,
                                                         const RollbackScopeEnvelope& scope, std::string_view path,
                                                         std::string_view content, RollbackOperation operation,
                                                         const foundation::SensitiveLocations* locations) {
  return contracted_overwrite(contract, scope, path, OverwriteContent{content, nullptr, sha256_hex_text(content)},
                              content.size(), operation, locations);
}

Result<ContractedWriteOutcome> write_copy_under_contract(const RollbackContract& contract,
                                                         const RollbackScopeEnvelope& scope, std::string_view path,
                                                         const FileHandle& source,
                                                         const foundation::SensitiveLocations* locations) {
  return contracted_overwrite(contract, scope, path, OverwriteContent{}, 0, RollbackOperation::binary_write, locations,
                              &source);
}

Result<ContractedWriteOutcome> write_binary_under_contract(const RollbackContract& contract,
                                                           const RollbackScopeEnvelope& scope, std::string_view path,
                                                           std::string_view content,
                                                           const foundation::SensitiveLocations* locations) {
  if (content.size() > kMaxTargetBytes) {
    return fail(tool_error_invalid_args(std::to_string(content.size()) + " bytes exceeds the " +
                                        std::to_string(kMaxTargetBytes) + "-byte cap for a binary write"));
  }
  return write_file_under_contract(contract, scope, path, content, RollbackOperation::binary_write, locations);
}

Result<ContractedMoveOutcome> move_overwrite_under_contract(const RollbackContract& contract,
                                                            const RollbackScopeEnvelope& scope, std::string_view source,
                                                            std::string_view destination) {
  auto guard = ZORVIK_TRY(lock_rollback_mutation());
  ZORVIK_TRY(refuse_while_halted());
  const auto locations = foundation::SensitiveLocations::current();
  auto from = ZORVIK_TRY(prepare_target(source, locations));
  auto to = ZORVIK_TRY(prepare_target(destination, locations));
  auto checked =
      ZORVIK_TRY(check_rollback_contract(contract, scope, RollbackOperation::move_overwrite, {from, to}, &locations));
  if (!checked.targets[0].existed || !checked.targets[0].content_sha256) {
    return fail(rollback_corrupt("move source snapshot is unborn"));
  }
  if (!checked.targets[1].existed) {
    return fail(tool_error_new("unsafe_target", "a move with overwrite needs an existing destination"));
  }
  ZORVIK_TRY(verify_rollback_prestate(contract.directory, checked.targets, &locations));
  // Afterwards the source name is free and the destination holds the source's bytes.
  const std::optional<std::string> moved = checked.targets[0].content_sha256;
  ZORVIK_TRY(arm_rollback_manifest(contract.directory, checked, {std::nullopt, moved}));
  ZORVIK_TRY(refuse_while_halted());
  auto manifest = ZORVIK_TRY(reload_rollback_manifest(contract, &locations));
  auto handles = handle_bound_move_overwrite(contract.directory, manifest, from, to, &locations);
  if (!handles) return fail(rollback_after_failed_mutation(contract, scope, handles.error()));
  auto committed = reload_rollback_manifest(contract, &locations);
  if (!committed) return fail(rollback_after_failed_mutation(contract, scope, committed.error()));
  committed->phase = RollbackPhase::committed;
  if (auto written = write_rollback_manifest(contract.directory, *committed); !written) {
    return fail(rollback_after_failed_mutation(contract, scope, written.error()));
  }
  return ContractedMoveOutcome{display_path(from), display_path(to), contract.reference};
}

Error rollback_after_failed_mutation(const RollbackContract& contract, const RollbackScopeEnvelope& scope,
                                     const Error& failure) {
  // The caller holds the rollback mutation lock for its effect and keeps it through the undo.
  auto restored = apply_files_rollback(contract, scope);
  if (!restored) {
    return tool_error_with_message("transaction_restore_failed",
                                   "batch failed (" + failure.code + ": " + failure.message +
                                       "), and synchronous rollback also failed (" + restored.error().code + ": " +
                                       restored.error().message + "); recovery reference " + contract.reference +
                                       " remains durable");
  }
  return failure;
}

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::files::test_seams {
void set_snapshot_flush_observer(std::function<std::optional<std::error_code>(const std::filesystem::path&)> observer) {
  snapshot_flush_observer() = std::move(observer);
}
}  // namespace zorvik::files::test_seams
#endif
