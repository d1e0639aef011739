#include "app/rollback_recovery_gate.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "base/saturating.h"
#include "base/unicode.h"
#include "core/engine/evidence_files.h"
#include "core/files/file_ops.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_retention.h"
#include "core/files/rollback_store.h"
#include "core/foundation/audit.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/path_rules.h"
#include "core/foundation/paths.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// The code of a recovery whose evidence could not be written, which stops the tools.
constexpr std::string_view kEvidenceLogUnwritable = "evidence_log_unwritable";

constexpr std::size_t kMaxTenantMarkerBytes = 200;
constexpr std::size_t kMaxRecoveryIdBytes = 512;

Error corrupt(std::string message) { return tool_error_with_message("rollback_corrupt", std::move(message)); }

// Interrupted records: their effect may be half done, so they are restored.
bool pending(files::RollbackPhase phase) {
  return phase == files::RollbackPhase::prepared || phase == files::RollbackPhase::applying ||
         phase == files::RollbackPhase::restoring;
}

using files::ListedRollbackStore;
using files::RollbackStoreRecord;

// At most the gate's bound of entries, whatever the store holds; the rest waits for a later start.
Result<ListedRollbackStore> list_store() { return files::list_rollback_store(kMaxStartupRollbackEntries); }

// A finished record past its retention is evidence nobody can undo any more.
bool past_retention(const RollbackStoreRecord& record, std::uint64_t now) {
  return files::rollback_record_finished(record.manifest.phase) &&
         saturating_add(record.manifest.expires_at_ms, files::kRollbackEvidenceRetentionMs) < now;
}

// Removes `record` when it is past its retention; answers whether it went.
Result<bool> compact_if_expired(const ListedRollbackStore& store, RollbackStoreRecord& record, std::uint64_t now) {
  if (!past_retention(record, now)) return false;
  ZORVIK_TRY(files::remove_finished_rollback_record(store, record));
  return true;
}

// The tenant and device whose expired records a start may remove, when both are known.
struct Owner {
  std::string tenant;
  std::string device;
};

// Finds out whether any record is pending; checks every entry read strictly on the way. The
// owner's finished records past their retention are removed on the way, and a store past its
// bound (left so by an earlier version, or filled from outside) loses the owner's oldest finished
// records until it is within it, so that the store, and with it every later start, holds only
// what can still be undone. A store of more entries than a start reads is read in part, and
// never halts the start for its size: only more unfinished records than a start may act on do.
Result<bool> discover_pending_evidence(const std::optional<Owner>& owner, const RecoveryClock& clock) {
  // Worked out once for the whole pass: every record is checked against the same locations.
  const auto locations = foundation::SensitiveLocations::current();
  auto store = ZORVIK_TRY(list_store());
  std::size_t pending_records = 0;
  std::size_t removed = 0;
  std::vector<files::FinishedRecordSummary> kept;
  std::optional<std::uint64_t> now;
  const auto read_clock = [&]() -> Result<std::uint64_t> {
    if (!now) now = ZORVIK_TRY(clock());
    return *now;
  };
  for (const std::string& name : store.names) {
    auto record = ZORVIK_TRY(files::read_rollback_store_record(store, name, locations));
    if (pending(record.manifest.phase) && ++pending_records > kMaxStartupPendingRecords) {
      return fail(tool_error_with_message(
          "rollback_recovery_overflow", "rollback store holds more than " + std::to_string(kMaxStartupPendingRecords) +
                                            " unfinished records, more than a start may act on"));
    }
    if (!owner || !files::rollback_record_finished(record.manifest.phase) || record.scope.tenant_id != owner->tenant ||
        record.scope.device_id != owner->device) {
      continue;
    }
    auto at = ZORVIK_TRY(read_clock());
    auto gone = ZORVIK_TRY(compact_if_expired(store, record, at));
    if (gone) {
      ++removed;
    } else {
      kept.push_back(files::summary_of(record));
    }
  }
  const std::size_t entries = store.names.size() + (store.more ? 1 : 0) - removed;
  if (owner && entries > files::kMaxRollbackStoreRecords) {
    auto at = ZORVIK_TRY(read_clock());
    for (const std::string& name :
         files::rollback_records_past_bound(std::move(kept), entries, files::kMaxRollbackStoreRecords, at)) {
      ZORVIK_TRY(files::remove_finished_rollback_record(store, name, locations));
    }
  }
  if (store.more) {
    const std::string line = "[rollback-recovery] the rollback store holds more than " +
                             std::to_string(kMaxStartupRollbackEntries) +
                             " entries; this start read that many and leaves the rest to the next\n";
    std::fputs(line.c_str(), stderr);
  }
  return pending_records > 0;
}

// The tenant the onboarding left in the data folder; none when there is no marker.
Result<std::optional<std::string>> read_active_tenant() {
  const auto invalid = [](std::string message) {
    return tool_error_with_message("active_tenant_invalid", std::move(message));
  };
  const auto folder = foundation::data_dir();
  if (!folder) return fail(tool_error_new("active_tenant_unavailable", "home directory unavailable"));
  const fs::path marker = *folder / foundation::kMarkerFileName;
  std::error_code lookup;
  if (!fs::exists(fs::symlink_status(marker, lookup)) || lookup) return std::optional<std::string>();
  auto facts = platform::describe_path(marker, false);
  if (!facts) return fail(invalid(platform::io_error_text(facts.error())));
  if (facts->kind != platform::DescriptorFacts::Kind::regular || facts->size > kMaxTenantMarkerBytes) {
    return fail(invalid("active tenant marker must be a bounded regular file"));
  }
  auto text = engine::read_bounded_evidence_file(marker, kMaxTenantMarkerBytes);
  if (!text) return fail(invalid(text.error().message));
  if (!unicode::is_valid_utf8(*text)) return fail(invalid("active tenant is not UTF-8"));
  if (!foundation::is_valid_tenant_marker(*text)) {
    return fail(invalid("active tenant marker has an invalid shape"));
  }
  return std::optional<std::string>(std::move(*text));
}

bool usable_id(std::string_view id) {
  return !unicode::trim_white_space(id).empty() && id.size() <= kMaxRecoveryIdBytes;
}

// Treats every record: restores the pending ones of this tenant and device, clears committed
// targets, removes finished records past their retention.
Result<void> recovery_pass(const std::string& tenant, const std::string& device, const RecoveryClock& clock,
                           StartupRecoveryReport& report) {
  const auto locations = foundation::SensitiveLocations::current();
  auto store = ZORVIK_TRY(list_store());
  for (const std::string& name : store.names) {
    ++report.scanned;
    auto record = ZORVIK_TRY(files::read_rollback_store_record(store, name, locations));
    const fs::path entry = store.path / name;
    files::RollbackManifest& manifest = record.manifest;
    const files::RollbackScopeEnvelope& scope = record.scope;
    if (!manifest.reference.starts_with(files::kRollbackReferencePrefix) ||
        !files::check_rollback_reference_form(manifest.reference)) {
      return fail(corrupt("rollback manifest reference does not match its private directory"));
    }
    if (scope.tenant_id != tenant || scope.device_id != device) {
      ++report.skipped_other_identity;
      continue;
    }
    if (manifest.targets.empty() || manifest.targets.size() > files::kMaxBatchTargets) {
      return fail(corrupt("batch recovery manifest has invalid target or journal bounds"));
    }
    for (const std::uint64_t applied : manifest.applied_targets) {
      if (applied >= manifest.targets.size()) {
        return fail(corrupt("batch recovery manifest has invalid target or journal bounds"));
      }
    }
    const files::RollbackPhase phase = manifest.phase;
    if (pending(phase)) {
      auto restored = ZORVIK_TRY(files::restore_rollback_record(manifest.reference, scope));
      ++report.recovered;
      continue;
    }
    if (phase == files::RollbackPhase::snapshotted) {
      ++report.skipped_unarmed;
      continue;
    }
    auto now = ZORVIK_TRY(clock());
    const bool committed = phase == files::RollbackPhase::committed;
    auto removed = ZORVIK_TRY(compact_if_expired(store, record, now));
    if (removed) continue;
    if (committed) {
      if (manifest.operation != files::RollbackOperation::move_overwrite) {
        for (std::size_t i = 0; i < manifest.targets.size(); ++i) {
          ZORVIK_TRY(files::cleanup_committed_target(entry, manifest, i));
        }
      }
      ++report.skipped_committed;
    } else {
      ++report.skipped_restored;
    }
  }
  return {};
}

void failure_path(const Error& e, const RecoveryGateSignals& signals) {
  const bool log_unwritable = e.code == kEvidenceLogUnwritable;
  if (log_unwritable) {
    foundation::engage_input_halt(
        "Zorvik Studio cannot write its evidence log (" + e.message + "); tools will refuse until it is fixed", false);
  } else {
    foundation::engage_input_halt("startup rollback recovery failed (" + e.code + ": " + e.message + ")", true);
  }
  const std::string line = "[rollback-recovery] " + e.code + ": " + e.message + ". Autonomy remains halted.\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (signals.diagnostic) {
    signals.diagnostic(e.code,
                       log_unwritable
                           ? "Zorvik Studio cannot write its evidence log. Autonomy is halted until it can."
                           : "Startup recovery could not safely reconcile pending file changes. Autonomy is halted.");
  }
  if (signals.input_halted) signals.input_halted();
  if (signals.summon_overlay) signals.summon_overlay();
  static_cast<void>(foundation::append_audit_event(foundation::AuditEvent{
      .kind = "rollback.startup_recovery_failed",
      .severity = "critical",
      .summary = "Startup rollback recovery failed; autonomy latched halted",
      .surface = "desktop_host",
      .details = Json{{"errorKind", e.code}},
  }));
}

}  // namespace

Json startup_recovery_details(const StartupRecoveryReport& r) {
  return Json{{"recovered", r.recovered},
              {"scanned", r.scanned},
              {"skippedCommitted", r.skipped_committed},
              {"skippedExpired", r.skipped_expired},
              {"skippedLegacy", r.skipped_legacy},
              {"skippedNonBatch", r.skipped_non_batch},
              {"skippedOtherIdentity", r.skipped_other_identity},
              {"skippedOtherTurn", r.skipped_other_turn},
              {"skippedRestored", r.skipped_restored},
              {"skippedUnarmed", r.skipped_unarmed}};
}

Result<StartupRecoveryReport> recover_rollback_records_at_start(const RecoveryClock& clock) {
  auto tenant = read_active_tenant();
  Result<std::optional<std::string>> device = std::optional<std::string>();
  if (auto identity = foundation::load_device_identity_if_present(); !identity) {
    device = fail(tool_error_with_message("device_identity_unavailable",
                                          "strict device identity unavailable: " + identity.error().code));
  } else if (*identity) {
    device = std::optional<std::string>((*identity)->device_id);
  }
  // Expired evidence is removed only for an owner both records name: a start that cannot tell
  // who it serves removes nothing.
  std::optional<Owner> owner;
  if (tenant && *tenant && device && *device && usable_id(**tenant) && usable_id(**device)) {
    owner = Owner{**tenant, **device};
  }
  auto discovered = discover_pending_evidence(owner, clock);
  if (!discovered) return fail(discovered.error());
  StartupRecoveryReport report;
  if (*discovered) {
    if (!tenant) return fail(tenant.error());
    if (!device) return fail(device.error());
    if (!*tenant) {
      return fail(tool_error_new("active_tenant_missing_with_pending_rollback",
                                 "pending rollback evidence exists without an active tenant"));
    }
    if (!*device) {
      return fail(tool_error_new("device_identity_missing_with_pending_rollback",
                                 "pending rollback evidence exists without a strict device identity"));
    }
    if (!usable_id(**tenant) || !usable_id(**device)) {
      return fail(tool_error_invalid_args(
          "recovery tenant, device, and optional turn identifiers must be non-empty and at most 512 bytes"));
    }
    ZORVIK_TRY(recovery_pass(**tenant, **device, clock, report));
  }
  if (auto logged = foundation::append_audit_event(foundation::AuditEvent{
          .kind = "rollback.startup_recovery",
          .severity = "info",
          .summary = "Completed bounded startup rollback recovery",
          .surface = "desktop_host",
          .details = startup_recovery_details(report),
      });
      !logged) {
    return fail(tool_error_with_message(kEvidenceLogUnwritable, logged.error().code + ": " + logged.error().message));
  }
  return report;
}

Result<StartupRecoveryReport> run_rollback_recovery_gate(const RecoveryGateSignals& signals,
                                                         const RecoveryClock& clock) {
  auto report = recover_rollback_records_at_start(clock);
  if (!report) failure_path(report.error(), signals);
  return report;
}

}  // namespace zorvik::app
