// The tool ledger's audit record (one step of one tool call): its compact JSON form, the
// strict reader of stored records, validation before storage and its keyed integrity digest.
// Used by the ledger's operations and by the broker that fills records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/foundation/authority_scope.h"

namespace zorvik::ledger {

enum class LocalToolAuditOutcome {
  attempted,
  awaiting_approval,
  intent_persisted,
  completed,
  rejected,
  failed,
  indeterminate,
};

// "intent_persisted": the JSON value and the outcome columns.
std::string_view outcome_word(LocalToolAuditOutcome outcome);
// "IntentPersisted": the form hashed into event ids.
std::string_view outcome_name(LocalToolAuditOutcome outcome);
// completed, failed and indeterminate close an execution.
bool is_terminal(LocalToolAuditOutcome outcome);
std::optional<LocalToolAuditOutcome> outcome_from_word(std::string_view word);

// Members in the order of the JSON form. Optional members are either written as null when
// absent (outputSha256, approvalSha256, errorKind) or left out; admissionAuthoritySha256 is
// left out when empty.
struct LocalToolAuditRecord {
  std::uint32_t version = 1;
  std::string event_id;
  std::string integrity_sha256;
  std::string execution_id;
  std::uint64_t occurred_at_ms = 0;
  std::string authority_sha256;
  std::string admission_authority_sha256;
  std::string broker_session_sha256;
  std::string turn_sha256;
  std::uint32_t sequence = 0;
  std::string tool_name;
  std::string governance_class;
  std::string audit_kind;
  LocalToolAuditOutcome outcome = LocalToolAuditOutcome::attempted;
  std::string schema_sha256;
  std::string invocation_sha256;
  std::string args_sha256;
  std::optional<std::string> output_sha256;
  std::optional<std::string> approval_sha256;
  std::optional<std::string> host_identity_sha256;
  std::optional<std::string> authorization_basis;
  std::optional<std::string> standing_grant_sha256;
  std::optional<std::string> request_grant_sha256;
  std::optional<std::string> request_ingress;
  std::optional<std::string> request_scope_sha256;
  std::optional<std::string> request_targets_sha256;
  std::optional<std::uint64_t> request_expires_at_ms;
  std::optional<std::uint32_t> request_use_limit;
  std::optional<std::uint32_t> request_use_index;
  std::optional<std::string> policy_action;
  std::optional<std::string> error_kind;
  std::string summary_code;

  bool operator==(const LocalToolAuditRecord&) const = default;
};

inline constexpr std::size_t kAuditRecordFieldCount = 32;
inline constexpr std::size_t kMaxAuditRecordBytes = 16384;

// The compact JSON text (the canonical writer's, members in the order above) whose bytes the
// integrity digest covers. Fails ("serialization_failed") only for a text that is not
// well-formed UTF-8.
Result<std::string> write_audit_record_json(const LocalToolAuditRecord& record);

// Reads a stored record: one JSON object keyed by member name, or an array of the 32 members
// in order. Unknown keys are skipped; a repeated key, a missing required member, an unknown
// outcome word, a number out of range or anything after the value is a "parse" error whose
// text names the fault.
Result<LocalToolAuditRecord> read_local_tool_audit_record(std::string_view json);

// Exactly 64 bytes of 0-9, a-f, A-F; else {"ledger_invalid_key", "ledger keys must be SHA-256 digests"}.
Result<void> require_ledger_key(std::string_view text);
bool is_ledger_key(std::string_view text);

// The checks before a record is stored: its keys, its size (at most 16384 bytes of JSON),
// version 1 and the lengths of its texts.
Result<void> validate_audit_record(const LocalToolAuditRecord& record);

// A fresh event id: SHA-256 of the execution id, the outcome's name, the time, the error kind
// (empty when none), the summary code and a random UUID, one per line. The random part makes
// two records of identical steps differ.
std::string new_audit_event_id(std::string_view execution_id, LocalToolAuditOutcome outcome, std::uint64_t time_ms,
                               std::string_view error_kind, std::string_view summary_code);

// The keyed digest of the record's JSON with integritySha256 written as "".
Result<std::string> audit_record_integrity(const foundation::SessionDigestKey& key, const LocalToolAuditRecord& record);
// The code of a stored record whose digest is not the one its key gives.
inline constexpr std::string_view kAuditIntegrityFailed = "audit_integrity_failed";
// Whether the stored digest is the one the key gives (compared without an early exit).
bool audit_record_integrity_matches(const foundation::SessionDigestKey& key, const LocalToolAuditRecord& record);

}  // namespace zorvik::ledger
