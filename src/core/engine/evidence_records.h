// The signed records that bracket every committed turn (accepted, terminal, with the model-call
// traces), their canonical signed bytes, file form, strict reader and checks. Used by the
// evidence tasks, the turn end and the checkpoint ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/version.h"
#include "core/engine/turn_types.h"

namespace zorvik::engine {

inline constexpr std::uint32_t kEvidenceSchemaVersion = 1;
// The running application's version; a record of any other version fails its contract.
inline constexpr std::string_view kEvidenceAppVersion = kAppVersion;
// An evidence file, final line feed included, is never longer than this.
inline constexpr std::size_t kEvidenceFileLimit = 16384;
// The texts that go in front of the JSON in the signed bytes, and never into a file.
inline constexpr std::string_view kAcceptedSchemaLabel = "zorvik-studio.turn-accepted.v1";
inline constexpr std::string_view kTerminalSchemaLabel = "zorvik-studio.turn-terminal.v1";

// Every failure of this module carries this code; the message is the text callers compare.
inline constexpr std::string_view kEvidenceErrorCode = "turn_evidence";
inline Error evidence_error(std::string message) { return Error{std::string(kEvidenceErrorCode), std::move(message)}; }

// Times are Unix milliseconds. The 128-bit time fields are held in 64 bits: this system writes
// them from a 64-bit millisecond clock, and a larger value is refused by the reader.
struct AcceptedRecord {
  std::uint32_t schema_version = kEvidenceSchemaVersion;
  std::string turn_id;
  std::string session_id;
  std::string prompt_sha256;
  std::string context_sha256;
  std::string app_version{kEvidenceAppVersion};
  std::string tenant_id;
  std::string actor_id;
  std::string device_id;
  std::string session_assertion_sha256;
  std::uint64_t authority_expires_at_ms = 0;
  std::uint64_t deadline_ms = 0;
  std::uint16_t max_successful_model_phases = 0;
  std::uint16_t max_model_calls = 0;
  std::uint64_t accepted_at_ms = 0;
  std::string signature;
  bool operator==(const AcceptedRecord&) const = default;
};

struct ModelCallTrace {
  std::string correlation_id;
  std::string phase;
  std::string role;
  std::optional<std::string> provider_model;
  bool provider_reported = false;
  std::optional<std::string> output_sha256;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t completed_at_ms = 0;
  std::string outcome_status{"attempted"};
  std::string validation_status{"not_run"};
  bool operator==(const ModelCallTrace&) const = default;
};

struct TerminalRecord {
  std::uint32_t schema_version = kEvidenceSchemaVersion;
  std::string turn_id;
  std::string session_id;
  std::string prompt_sha256;
  std::string accepted_record_sha256;
  std::string app_version{kEvidenceAppVersion};
  std::string tenant_id;
  std::string actor_id;
  std::string device_id;
  std::string session_assertion_sha256;
  std::uint64_t authority_expires_at_ms = 0;
  TurnStatus status = TurnStatus::completed;
  std::optional<std::string> error_kind;
  std::uint16_t successful_model_phases = 0;
  std::vector<ModelCallTrace> model_calls;
  std::uint32_t model_calls_total = 0;
  std::uint32_t tool_calls_executed = 0;
  std::optional<std::string> response_sha256;
  std::uint64_t finalized_at_ms = 0;
  std::string signature;
  bool operator==(const TerminalRecord&) const = default;
};

// The signed bytes: the schema label, a line feed and the record's JSON without its signature.
Result<std::string> accepted_signing_payload(const AcceptedRecord& record);
Result<std::string> terminal_signing_payload(const TerminalRecord& record);

// The file bytes (JSON, signature last, one line feed), or "signed turn evidence exceeded its bound".
Result<std::string> serialize_accepted_record(const AcceptedRecord& record);
Result<std::string> serialize_terminal_record(const TerminalRecord& record);

// Strict readers: exactly the record's keys, no repeats, widths checked; the reader's own text.
Result<AcceptedRecord> parse_accepted_record(std::string_view bytes);
Result<TerminalRecord> parse_terminal_record(std::string_view bytes);

// Contract, then the signature over the rebuilt canonical bytes. `verifying_key` is the device
// identity's public key in unpadded base64url.
Result<void> verify_accepted_record(const AcceptedRecord& record, std::string_view verifying_key);
Result<void> verify_terminal_record(const TerminalRecord& record, std::string_view verifying_key);
Result<void> verify_evidence_signature(std::string_view payload, std::string_view signature,
                                       std::string_view verifying_key, std::string_view device_id);

// Equal in every field but finalizedAtMs, modelCallsTotal and the signature.
bool same_terminal_outcome(const TerminalRecord& a, const TerminalRecord& b);

}  // namespace zorvik::engine
