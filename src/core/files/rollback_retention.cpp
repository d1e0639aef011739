/*
 * Keeps the store of undo records within its size by listing entries, reading records strictly,
 * choosing which finished ones to give up and deleting them. A pass starts with a listing, whose
 * open handle and user the later record reads share. The records read are reduced to summaries,
 * the ordering function picks names from those, and each chosen record is read again before it is
 * deleted. The pass that trims the store takes the mutation lock before the listing it acts on and
 * holds it through the last removal.
 */
#include "core/files/rollback_retention.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>

#include "base/unicode.h"
#include "core/files/file_ops.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"
#include "platform/file_objects.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

Error retained_record_corrupt(std::string message) {
  return tool_error_with_message("rollback_corrupt", std::move(message));
}

// The record of a manifest text, read strictly. A text in the writer's own form reads in one pass
// with no error to report, so only the header's checks remain; any other text goes through the
// strict reader and its messages.
Result<RollbackStoreRecord> parse_retained_record(const std::string& name, const std::string& text,
                                                  const foundation::SensitiveLocations& locations) {
  const auto check_header = [&](const RollbackManifestHeader& header) -> Result<void> {
    if (header.version != kRollbackManifestVersion) {
      return fail(tool_error_new("rollback_legacy_evidence_untrusted",
                                 "legacy, downgraded, or unsupported rollback evidence blocks startup"));
    }
    // File names on Linux are arbitrary bytes, so the encoding is tested as well. A record folder
    // copied or renamed to another name fails here, since its manifest still carries the old
    // reference.
    if (!unicode::is_valid_utf8(name) || name != header.reference) {
      return fail(retained_record_corrupt("rollback entry name does not match its durable reference"));
    }
    return {};
  };
  std::optional<RollbackManifest> manifest = quick_read_rollback_manifest(text);
  if (manifest) {
    ZORVIK_TRY(check_header(RollbackManifestHeader{manifest->version, manifest->reference}));
  } else {
    auto parsed = parse_rollback_manifest(text);
    if (!parsed) return fail(retained_record_corrupt("parse rollback header: " + parsed.error().message));
    auto header = rollback_manifest_header_from_json(*parsed);
    if (!header) return fail(retained_record_corrupt("parse rollback header: " + header.error().message));
    // Checked before the body is read, so a manifest of another version is refused as legacy even
    // when its body would not parse as this one.
    ZORVIK_TRY(check_header(*header));
    auto whole = rollback_manifest_from_json(*parsed);
    if (!whole) return fail(retained_record_corrupt("parse rollback manifest: " + whole.error().message));
    manifest = std::move(*whole);
  }
  auto scope = ZORVIK_TRY(check_rollback_scope_digest(manifest->scope, manifest->scope_sha256));
  ZORVIK_TRY(recover_rollback_store(*manifest, &locations));
  return RollbackStoreRecord{name, std::move(*manifest), std::move(scope)};
}

}  // namespace

Result<ListedRollbackStore> list_rollback_store(std::size_t limit) {
  auto store = ZORVIK_TRY(open_rollback_store());
  auto handle = ZORVIK_TRY(open_protected_rollback_directory(store, "rollback store"));
  // One entry more than asked for tells whether the store holds further ones without listing them
  // all: with a limit of 2048, 2049 entries set `more` and the last is dropped.
  auto entries = platform::list_folder_entries(handle, limit + 1);
  if (!entries) return fail(io_error("scan rollback store: " + platform::io_error_text(entries.error())));
  ListedRollbackStore listed{store, std::move(handle), {}, entries->size() > limit, platform::effective_user()};
  if (listed.more) entries->resize(limit);
  listed.names.reserve(entries->size());
  for (platform::WalkEntry& entry : *entries) listed.names.push_back(std::move(entry.name));
  return listed;
}

Result<RollbackStoreRecord> read_rollback_store_record(const ListedRollbackStore& store, const std::string& name,
                                                       const foundation::SensitiveLocations& locations) {
  // Opened through the store's handle, so that the entry cannot lead elsewhere.
  auto folder = ZORVIK_TRY(open_rollback_store_entry(store.handle, name, "rollback startup entry", store.user));
  auto text = ZORVIK_TRY(read_rollback_manifest_in(folder, store.path, name, store.user));
  return parse_retained_record(name, text, locations);
}

bool rollback_record_finished(RollbackPhase phase) {
  return phase == RollbackPhase::committed || phase == RollbackPhase::restored;
}

// The phase is not tested here, so the caller must pass a finished record; any phase but committed
// goes straight to deleting the folder.
Result<void> remove_finished_rollback_record(const ListedRollbackStore& store, RollbackStoreRecord& record) {
  const fs::path path = store.path / record.name;
  if (record.manifest.phase == RollbackPhase::committed) {
    // The manifest in the folder is what names the displaced files, so the folder must go last. A
    // failed cleanup returns with the folder still in place.
    for (std::size_t i = 0; i < record.manifest.targets.size(); ++i) {
      ZORVIK_TRY(cleanup_committed_target(path, record.manifest, i));
    }
  }
  std::error_code removal;
  fs::remove_all(path, removal);
  return map_evidence_compaction_result(removal);
}

Result<void> remove_finished_rollback_record(const ListedRollbackStore& store, const std::string& name,
                                             const foundation::SensitiveLocations& locations) {
  auto record = ZORVIK_TRY(read_rollback_store_record(store, name, locations));
  // Success rather than an error, so that a caller's loop goes on to its next name.
  if (!rollback_record_finished(record.manifest.phase)) return {};
  return remove_finished_rollback_record(store, record);
}

FinishedRecordSummary summary_of(const RollbackStoreRecord& record) {
  return FinishedRecordSummary{record.name, record.manifest.phase, record.manifest.created_at_ms,
                               record.manifest.expires_at_ms};
}

std::vector<std::string> rollback_records_past_bound(std::vector<FinishedRecordSummary> finished, std::size_t entries,
                                                     std::size_t keep, std::uint64_t now) {
  // Also keeps the unsigned `entries - keep` below from wrapping round.
  if (entries <= keep) return {};
  // Restorable until its expiry, as a restore asks it; the name settles equal times.
  const auto key = [now](const FinishedRecordSummary& r) {
    const bool restorable = r.phase == RollbackPhase::committed && r.expires_at_ms >= now;
    return std::tuple(restorable, r.created_at_ms, std::string_view(r.name));
  };
  std::sort(finished.begin(), finished.end(),
            [&](const FinishedRecordSummary& a, const FinishedRecordSummary& b) { return key(a) < key(b); });
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < finished.size() && chosen.size() < entries - keep; ++i) {
    chosen.push_back(std::move(finished[i].name));
  }
  return chosen;
}

Result<std::size_t> bound_rollback_store(const RollbackScopeEnvelope& scope) {
  // Counting the entries is all most mintings do; only a store at its bound is read.
  {
    auto counted = ZORVIK_TRY(list_rollback_store(kMaxRollbackStoreRecords));
    // A store exactly at the bound goes on, because the record about to be minted would exceed it.
    if (counted.names.size() < kMaxRollbackStoreRecords) return std::size_t{0};
  }
  auto guard = ZORVIK_TRY(lock_rollback_mutation());
  // Listed afresh, since the first count was made without the lock and may be out of date.
  auto store = ZORVIK_TRY(list_rollback_store(kMaxRollbackStoreScan));
  const auto locations = foundation::SensitiveLocations::current();
  std::vector<FinishedRecordSummary> finished;
  for (const std::string& name : store.names) {
    auto record = read_rollback_store_record(store, name, locations);
    // Records skipped here still count as entries below, so they add to the excess without being
    // candidates for removal.
    if (!record || !rollback_record_finished(record->manifest.phase) || record->scope.tenant_id != scope.tenant_id ||
        record->scope.device_id != scope.device_id) {
      continue;
    }
    finished.push_back(summary_of(*record));
  }
  const auto now = ZORVIK_TRY(current_unix_millis());
  // An unfinished listing counts as one entry more, the least the store can hold. The target below
  // is 2048 - 256 = 1792, so 2048 entries ask for 256 removals, and a full listing of 4096 with
  // more behind it asks for 2305.
  const std::size_t entries = store.names.size() + (store.more ? 1 : 0);
  const auto chosen = rollback_records_past_bound(std::move(finished), entries,
                                                  kMaxRollbackStoreRecords - kRollbackStoreTrimBatch, now);
  // The first failure ends the pass; records already removed stay removed.
  for (const std::string& name : chosen) ZORVIK_TRY(remove_finished_rollback_record(store, name, locations));
  return chosen.size();
}

}  // namespace zorvik::files
