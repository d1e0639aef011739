// How many undo records the store keeps, and the removal of finished ones: the store's bound,
// the strict read of one record as a pass over the store makes it, and the removal of a
// committed or restored record (a committed one's displaced previous files first, then its
// folder). Used by the minting of every new record, which keeps the store within its bound, and
// by the start-up gate, which removes expired records and brings an oversized store back within
// the bound.
//
// Only finished records are ever removed here, and only those of the tenant and device a pass
// works for; a record that cannot be read strictly is never removed unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/files/manifest.h"
#include "core/foundation/path_rules.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

// The most records the store keeps. Past it, the minting of a new record removes finished ones,
// oldest first, until the store holds the bound less one batch, so that the next batch of
// mintings only counts the entries.
inline constexpr std::size_t kMaxRollbackStoreRecords = 2048;
inline constexpr std::size_t kRollbackStoreTrimBatch = 256;
// The most entries one pass over the store lists and reads, whatever the store holds.
inline constexpr std::size_t kMaxRollbackStoreScan = 4096;

// The store's checked folder and the names of at most the asked number of its entries, in
// listing order; `more` when the store holds further entries. `user` is the effective user every
// entry's owner is checked against, read once for the pass.
struct ListedRollbackStore {
  std::filesystem::path path;
  platform::FileHandle handle;
  std::vector<std::string> names;
  bool more = false;
  uid_t user = 0;
};

Result<ListedRollbackStore> list_rollback_store(std::size_t limit);

// One record as a pass reads it.
struct RollbackStoreRecord {
  std::string name;
  RollbackManifest manifest;
  RollbackScopeEnvelope scope;
};

// The record folder `name` read strictly: a real owner-only folder right inside the store and a
// bounded manifest of this version naming the folder as its reference, with an untampered scope
// and a consistent body (`recover_rollback_store` against `locations`). "rollback_corrupt" for a
// manifest that does not parse or names another reference, "rollback_legacy_evidence_untrusted"
// for another version, and the store's and the checks' own refusals.
Result<RollbackStoreRecord> read_rollback_store_record(const ListedRollbackStore& store, const std::string& name,
                                                       const foundation::SensitiveLocations& locations);

// Committed or restored.
bool rollback_record_finished(RollbackPhase phase);

// Removes a finished record read by `read_rollback_store_record`: a committed one's displaced
// previous files first, then its folder. "io_error" "compact retained rollback evidence: ..."
// when the folder cannot be removed.
Result<void> remove_finished_rollback_record(const ListedRollbackStore& store, RollbackStoreRecord& record);
// The same for the record folder `name`, read strictly first (a pass keeps only the summaries of
// what it read, so that its memory stays small whatever the manifests hold); a record that is no
// longer finished stays.
Result<void> remove_finished_rollback_record(const ListedRollbackStore& store, const std::string& name,
                                             const foundation::SensitiveLocations& locations);

// What the choice of records to remove needs of a finished record.
struct FinishedRecordSummary {
  std::string name;
  RollbackPhase phase = RollbackPhase::committed;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
};
FinishedRecordSummary summary_of(const RollbackStoreRecord& record);

// Of `finished` (finished records of one tenant and device, in any order), the names of those to
// remove so that a store of `entries` entries holds at most `keep`: the records no longer
// restorable (restored, or past their restore window: kept only as evidence) first, then the
// restorable ones, each oldest first. Fewer than needed when the finished records are not enough.
std::vector<std::string> rollback_records_past_bound(std::vector<FinishedRecordSummary> finished, std::size_t entries,
                                                     std::size_t keep, std::uint64_t now);

// Keeps the store within its bound before a new record of `scope` is minted: when it holds
// `kMaxRollbackStoreRecords` entries or more, the finished records of the scope's tenant and
// device are removed as `rollback_records_past_bound` orders them until it holds the bound less
// one batch, under the rollback mutation lock. At most `kMaxRollbackStoreScan` entries are read;
// one that cannot be read strictly is left to the start-up checks. Answers how many went.
Result<std::size_t> bound_rollback_store(const RollbackScopeEnvelope& scope);

}  // namespace zorvik::files
