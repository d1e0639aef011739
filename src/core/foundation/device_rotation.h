// The device identity rotation's sealed records: the journal that binds a rotation to what the
// owner approved and records its forward-only phase, and the deny store of retired devices.
// While a rotation is open no tool call is dispatched and no device authority is granted; a
// retired device is refused authority for good. Read by the dispatch right after its authority
// check, by the standing grant's device gate and by the rotation itself, which alone writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/foundation/app_shell.h"

namespace zorvik::foundation {

// The rotation's steps, in order; a journal's phase is the last step durably completed, and
// only ever moves later.
enum class RotationPhase : std::uint8_t {
  journal_created,
  old_device_denied,
  profile_disabled,
  authorities_invalidated,
  archivon_purged,
  identity_staged,
  identity_activated,
  stores_validated,
  latch_cleared,
  committed,
};
std::string_view rotation_phase_text(RotationPhase phase);
std::optional<RotationPhase> parse_rotation_phase(std::string_view text);

// Stored compact with the members in this order, sealed over the canonical form.
struct RotationJournal {
  std::uint32_t version = 1;
  std::string transactionId;
  std::string tenantId;
  std::string principalId;
  std::string oldDeviceId;
  std::string oldDeviceSha256;
  std::string latchProofSha256;
  std::string argsSha256;
  std::uint64_t expiresAtMs = 0;
  RotationPhase phase = RotationPhase::journal_created;
  std::optional<std::string> newDeviceId;  // bound when the new identity is staged
  std::optional<std::string> newDeviceSha256;
  std::uint64_t updatedAtMs = 0;
  std::string integrityHmacSha256;
  bool operator==(const RotationJournal&) const = default;
};

struct DenyEntry {
  std::string transactionId;
  std::string tenantId;
  std::string deviceId;
  std::string deviceSha256;
  bool operator==(const DenyEntry&) const = default;
};

inline constexpr std::size_t kDenyStoreCapacity = 128;

struct DenyStore {
  std::uint32_t version = 1;
  std::vector<DenyEntry> entries;  // in the order added
  std::string integrityHmacSha256;
  bool operator==(const DenyStore&) const = default;
};

// The value trees the seal covers (every member, the seal's as it is) and the stored texts.
Json rotation_journal_tree(const RotationJournal& journal);
Json deny_store_tree(const DenyStore& store);
Result<std::string> rotation_journal_text(const RotationJournal& journal);
Result<std::string> deny_store_text(const DenyStore& store);

// The journal in the rotation folder, its backup when the journal is absent, none when both
// are. Members in any order, unknown ones ignored; duplicates, missing members (newDeviceId and
// newDeviceSha256 read as null when absent) and anything after the value are
// {"rotation_journal_tampered", "rotation journal is malformed"}; a version other than 1
// "rotation journal version is unknown"; then the seal is verified.
Result<std::optional<RotationJournal>> device_rotation_journal_codec();
// Seals the journal (its seal member set) and replaces the stored file.
Result<void> write_rotation_journal(RotationJournal& journal);

// The deny store, read like the journal ("rotation_deny_tampered"); the empty store when
// neither the file nor its backup exists.
Result<DenyStore> read_device_deny_store();
// Adds the journal's old device (once per transaction) and rewrites the store; a 129th entry is
// {"rotation_deny_store_full", ...} and nothing is written.
Result<void> deny_device(const RotationJournal& journal);

// Moves the journal to a later phase, stamps it, writes it and appends the phase event; the same
// or an earlier phase changes and writes nothing. Errors are returned as they are.
Result<void> advance_rotation_phase(RotationJournal& journal, RotationPhase phase);

inline const ShellEvent kRotationPhaseEvent{"security.device_rotation.phase"};
inline const ShellEvent kRotationCommittedEvent{"security.device_rotation.committed"};
inline const ShellEvent kRotationFailedEvent{"security.device_rotation.failed"};

// One audit line of the rotation (surface "security_rotation", critical for a failure).
Result<void> append_rotation_audit(const RotationJournal& journal, std::string_view kind, std::string_view summary);
// Engages the emergency stop (release not blocked), appends the failure event (its own error
// dropped) and answers the error {code, message}.
Error fail_rotation_closed(const RotationJournal& journal, std::string_view code, std::string_view message);

// 1 to 200 bytes without control or White_Space characters; else {"rotation_binding_invalid",
// "rotation <label> binding is malformed"}.
Result<void> validate_rotation_binding(std::string_view text, std::string_view label);
// Exactly 64 hexadecimal digits of either case; else {"rotation_digest_invalid", ...}.
Result<void> validate_rotation_digest(std::string_view text, std::string_view label);
// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string hex_digest_text(std::string_view bytes);

// What the dispatch and the authority checks need of the journal.
struct RotationJournalView {
  std::string phase;  // journal_created ... committed
  std::string new_device_id;
};

// Reads the journal: none when no journal exists, an error when it cannot be read (no home
// folder, unreadable, failed integrity check, unknown version).
using RotationJournalReader = std::function<Result<std::optional<RotationJournalView>>()>;

// True while a rotation is open: a journal in any phase but "committed", or a journal that
// cannot be read. Never fails.
bool rotation_pending(const RotationJournalReader& read_journal);

// The same over the sealed journal in the rotation folder.
bool rotation_pending();
Result<std::optional<RotationJournalView>> read_rotation_journal_view();

// Whether the deny store lists the device id, byte for byte. A store that cannot be read or
// verified is the reader's error.
Result<bool> is_device_denied(std::string_view device_id);

}  // namespace zorvik::foundation
