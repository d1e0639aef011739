/*
 * Turns two engine events into the JSON their audit records carry, with no state of its own. The
 * session and turn ids pass through keyed_digest_hex, so events of one turn under one key can
 * still be matched.
 */
#include "core/engine/audit_details.h"

#include <string>

#include "base/unicode.h"
#include "core/engine/evidence_records.h"

namespace zorvik::engine {

Json turn_failed_audit_details(const foundation::SessionDigestKey& privacy_key, const TurnFailedAudit& event) {
  // The message goes in as given, so the caller must have normalised it; the error code is
  // slugified here.
  return Json{{"failureKind", unicode::slugify_bounded(event.error_code)},
              {"message", std::string(event.message)},
              {"runtimeBackend", "agent_session"},
              {"sessionSha256", zorvik::foundation::keyed_digest_hex(privacy_key, event.session_id)},
              {"status", std::string(turn_status_name(event.status))},
              {"terminalRecordPersisted", event.terminal_record_persisted},
              {"turnSha256", zorvik::foundation::keyed_digest_hex(privacy_key, event.turn_id)}};
}

Json turn_checkpoint_audit_details(const foundation::SessionDigestKey& privacy_key, const TurnCheckpointAudit& event) {
  // With no covered range the key is still written, as null, so the object's shape stays fixed.
  return Json{{"checkpoint", event.checkpoint},
              {"coversSequences", event.covers_sequences ? Json(*event.covers_sequences) : Json(nullptr)},
              {"evidenceSummarized", event.evidence_summarized},
              {"ledgerChars", event.ledger_chars},
              {"ledgerSha256", std::string(event.ledger_sha256)},
              {"turnSha256", zorvik::foundation::keyed_digest_hex(privacy_key, event.turn_id)}};
}

}  // namespace zorvik::engine
