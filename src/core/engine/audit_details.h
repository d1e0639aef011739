// The details of the engine's turn-end and checkpoint audit events. Turn and session ids are
// written only as keyed digests under the authority's privacy key, never in the clear, since
// failure events also leave the machine. Used by the turn end and the checkpoint step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "core/broker/records.h"
#include "core/engine/turn_types.h"

namespace zorvik::engine {

struct TurnFailedAudit {
  std::string_view turn_id;
  std::string_view session_id;
  TurnStatus status = TurnStatus::failed;
  std::string_view error_code;  // slugified into failureKind
  std::string_view message;     // already normalised for the audit log
  bool terminal_record_persisted = false;
};

// {failureKind, message, runtimeBackend, sessionSha256, status, terminalRecordPersisted, turnSha256}.
Json turn_failed_audit_details(const foundation::SessionDigestKey& privacy_key, const TurnFailedAudit& event);

// A range of tool call sequence numbers, [from, to].
using SequenceRange = std::array<std::uint32_t, 2>;

struct TurnCheckpointAudit {
  std::string_view turn_id;
  std::uint32_t checkpoint = 0;
  std::optional<SequenceRange> covers_sequences;  // written as [from, to] or null
  std::uint32_t evidence_summarized = 0;
  std::uint64_t ledger_chars = 0;
  std::string_view ledger_sha256;
};

// {checkpoint, coversSequences, evidenceSummarized, ledgerChars, ledgerSha256, turnSha256}.
Json turn_checkpoint_audit_details(const foundation::SessionDigestKey& privacy_key, const TurnCheckpointAudit& event);

}  // namespace zorvik::engine
