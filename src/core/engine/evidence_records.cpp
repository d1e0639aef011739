/*
 * Turns accepted and terminal records into JSON and back, and checks their contents and Ed25519
 * signatures. One field writer per record kind serves both the text that is signed and the file
 * that is stored, which differ only in the leading label, the signature member and the final
 * newline. A reader parses the file first and then verifies it: verification rebuilds the signed
 * text from the parsed fields, so parser and writer must cover the same fields. Parsing alone
 * proves nothing about who signed a record.
 */
#include "core/engine/evidence_records.h"

#include <fmt/format.h>

#include <limits>

#include "base/base64.h"
#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/foundation/device_identity.h"

namespace zorvik::engine {

namespace {

// An absent value is written as null and its key is kept, so that absence is itself covered by the
// signature.
void optional_text(CanonicalJsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.text(*value);
  } else {
    w.null();
  }
}

// Serves both the signed text and the file, so the two cannot drift apart. A field added here also
// has to enter the known keys and the reads of parse_accepted_record; otherwise the parser refuses
// the files that serialize_accepted_record writes. Any change to this set also alters the rebuilt
// text, so signatures on files already stored would stop verifying.
void write_accepted_fields(CanonicalJsonWriter& w, const AcceptedRecord& r) {
  w.key("schemaVersion")
      .u64(r.schema_version)
      .key("turnId")
      .text(r.turn_id)
      .key("sessionId")
      .text(r.session_id)
      .key("promptSha256")
      .text(r.prompt_sha256)
      .key("contextSha256")
      .text(r.context_sha256)
      .key("appVersion")
      .text(r.app_version)
      .key("tenantId")
      .text(r.tenant_id)
      .key("actorId")
      .text(r.actor_id)
      .key("deviceId")
      .text(r.device_id)
      .key("sessionAssertionSha256")
      .text(r.session_assertion_sha256)
      .key("authorityExpiresAtMs")
      .u64(r.authority_expires_at_ms)
      .key("deadlineMs")
      .u64(r.deadline_ms)
      .key("maxSuccessfulModelPhases")
      .u64(r.max_successful_model_phases)
      .key("maxModelCalls")
      .u64(r.max_model_calls)
      .key("acceptedAtMs")
      .u64(r.accepted_at_ms);
}

// These are the same 14 keys that parse_trace accepts, and traces sit inside the signed text, so
// the two lists must change together.
void write_trace(CanonicalJsonWriter& w, const ModelCallTrace& t) {
  w.begin_object().key("correlationId").text(t.correlation_id).key("phase").text(t.phase).key("role").text(t.role);
  optional_text(w, "providerModel", t.provider_model);
  w.key("providerReported").boolean(t.provider_reported);
  optional_text(w, "outputSha256", t.output_sha256);
  w.key("tokensIn")
      .u64(t.tokens_in)
      .key("tokensOut")
      .u64(t.tokens_out)
      .key("reasoningTokens")
      .u64(t.reasoning_tokens)
      .key("cachedTokens")
      .u64(t.cached_tokens)
      .key("startedAtMs")
      .u64(t.started_at_ms)
      .key("completedAtMs")
      .u64(t.completed_at_ms)
      .key("outcomeStatus")
      .text(t.outcome_status)
      .key("validationStatus")
      .text(t.validation_status)
      .end_object();
}

void write_terminal_fields(CanonicalJsonWriter& w, const TerminalRecord& r) {
  w.key("schemaVersion")
      .u64(r.schema_version)
      .key("turnId")
      .text(r.turn_id)
      .key("sessionId")
      .text(r.session_id)
      .key("promptSha256")
      .text(r.prompt_sha256)
      .key("acceptedRecordSha256")
      .text(r.accepted_record_sha256)
      .key("appVersion")
      .text(r.app_version)
      .key("tenantId")
      .text(r.tenant_id)
      .key("actorId")
      .text(r.actor_id)
      .key("deviceId")
      .text(r.device_id)
      .key("sessionAssertionSha256")
      .text(r.session_assertion_sha256)
      .key("authorityExpiresAtMs")
      .u64(r.authority_expires_at_ms)
      .key("status")
      .text(turn_status_name(r.status));
  optional_text(w, "errorKind", r.error_kind);
  w.key("successfulModelPhases").u64(r.successful_model_phases).key("modelCalls").begin_array();
  // Traces are signed in list order, so reordering them after signing breaks the signature; a turn
  // without calls gives an empty array.
  for (const auto& trace : r.model_calls) write_trace(w, trace);
  w.end_array().key("modelCallsTotal").u64(r.model_calls_total).key("toolCallsExecuted").u64(r.tool_calls_executed);
  optional_text(w, "responseSha256", r.response_sha256);
  w.key("finalizedAtMs").u64(r.finalized_at_ms);
}

// Builds the label, a line feed and one JSON object. With the label in front, the signature covers
// the kind of record as well as its fields. The signature itself is left out, because it is made
// from this text.
template <typename Fields>
Result<std::string> signed_form(std::string_view label, Fields fields) {
  CanonicalJsonWriter w(1024);
  w.begin_object();
  fields(w);
  w.end_object();
  auto json = std::move(w).finish();
  if (!json) return fail(evidence_error(json.error().message));
  std::string out(label);
  out.push_back('\n');
  out += *json;
  return out;
}

template <typename Fields>
Result<std::string> file_form(std::string_view signature, Fields fields) {
  CanonicalJsonWriter w(1024);
  w.begin_object();
  fields(w);
  w.key("signature").text(signature).end_object();
  auto json = std::move(w).finish();
  if (!json) return fail(evidence_error(json.error().message));
  json->push_back('\n');
  // The bound is tested with the signature and line feed included and is the same one
  // read_evidence_settled applies. A file of exactly that size passes on both sides, so no record
  // is written that is too large to read back.
  if (json->size() > kEvidenceFileLimit) return fail(evidence_error("signed turn evidence exceeded its bound"));
  return std::move(*json);
}

// Field readers over one parsed object; every failure is the reader's own text.
struct Reader {
  // Held by reference, so the parsed object has to outlive the reader.
  const Json& object;

  Result<std::string> text(std::string_view key) const {
    auto v = json_field::string(object, key);
    if (!v) return fail(evidence_error(v.error().message));
    return std::move(*v);
  }
  Result<std::optional<std::string>> optional(std::string_view key) const {
    auto v = json_field::optional_string(object, key);
    if (!v) return fail(evidence_error(v.error().message));
    return std::move(*v);
  }
  Result<bool> boolean(std::string_view key) const {
    auto v = json_field::boolean(object, key);
    if (!v) return fail(evidence_error(v.error().message));
    return *v;
  }
  template <typename T>
  Result<T> unsigned_of(std::string_view key) const {
    auto v = json_field::u64(object, key);
    if (!v) return fail(evidence_error(v.error().message));
    // Checked before the cast, which would otherwise wrap silently: 70000 for a 16-bit field is
    // refused here, where the cast alone would give 4464.
    if (*v > std::numeric_limits<T>::max()) {
      return fail(evidence_error(fmt::format("invalid value for field `{}`: {} does not fit in {} bits", key, *v,
                                             std::numeric_limits<T>::digits)));
    }
    return static_cast<T>(*v);
  }
};

Result<Json> parse_object(std::string_view bytes, std::string_view what) {
  auto json = parse_json_strict(bytes);
  if (!json) return fail(evidence_error(json.error().message));
  if (auto o = json_field::is_object(*json, what); !o) return fail(evidence_error(o.error().message));
  return std::move(*json);
}

Result<ModelCallTrace> parse_trace(const Json& value) {
  if (auto o = json_field::is_object(value, "model call trace"); !o) return fail(evidence_error(o.error().message));
  if (auto known =
          json_field::only_known(value, {"correlationId", "phase", "role", "providerModel", "providerReported",
                                         "outputSha256", "tokensIn", "tokensOut", "reasoningTokens", "cachedTokens",
                                         "startedAtMs", "completedAtMs", "outcomeStatus", "validationStatus"});
      !known) {
    return fail(evidence_error(known.error().message));
  }
  const Reader r{value};
  ModelCallTrace t;
  t.correlation_id = ZORVIK_TRY(r.text("correlationId"));
  t.phase = ZORVIK_TRY(r.text("phase"));
  t.role = ZORVIK_TRY(r.text("role"));
  t.provider_model = ZORVIK_TRY(r.optional("providerModel"));
  t.provider_reported = ZORVIK_TRY(r.boolean("providerReported"));
  t.output_sha256 = ZORVIK_TRY(r.optional("outputSha256"));
  t.tokens_in = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("tokensIn"));
  t.tokens_out = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("tokensOut"));
  t.reasoning_tokens = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("reasoningTokens"));
  t.cached_tokens = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("cachedTokens"));
  t.started_at_ms = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("startedAtMs"));
  t.completed_at_ms = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("completedAtMs"));
  t.outcome_status = ZORVIK_TRY(r.text("outcomeStatus"));
  t.validation_status = ZORVIK_TRY(r.text("validationStatus"));
  return t;
}

Result<std::vector<std::uint8_t>> decode_url64(std::string_view text) {
  auto bytes = base64::decode(text, base64::Form::url_unpadded);
  if (!bytes) return fail(evidence_error(bytes.error().message));
  return std::move(*bytes);
}

}  // namespace

// Called both to sign and to verify, so it must give identical bytes for equal fields. The
// record's signature is not read and may still be empty.
Result<std::string> accepted_signing_payload(const AcceptedRecord& record) {
  return signed_form(kAcceptedSchemaLabel, [&](CanonicalJsonWriter& w) { write_accepted_fields(w, record); });
}

Result<std::string> terminal_signing_payload(const TerminalRecord& record) {
  return signed_form(kTerminalSchemaLabel, [&](CanonicalJsonWriter& w) { write_terminal_fields(w, record); });
}

Result<std::string> serialize_accepted_record(const AcceptedRecord& record) {
  return file_form(record.signature, [&](CanonicalJsonWriter& w) { write_accepted_fields(w, record); });
}

Result<std::string> serialize_terminal_record(const TerminalRecord& record) {
  return file_form(record.signature, [&](CanonicalJsonWriter& w) { write_terminal_fields(w, record); });
}

// Checks form only: keys, types and number ranges. verify_accepted_record has to follow before the
// contents count as signed.
Result<AcceptedRecord> parse_accepted_record(std::string_view bytes) {
  Json json;
  json = ZORVIK_TRY(parse_object(bytes, "accepted turn record"));
  // Without this, an extra key would be dropped by the parser, and since the signature is checked
  // over text rebuilt from the parsed fields, the file would verify although it holds something
  // nobody signed.
  if (auto known = json_field::only_known(
          json, {"schemaVersion", "turnId", "sessionId", "promptSha256", "contextSha256", "appVersion", "tenantId",
                 "actorId", "deviceId", "sessionAssertionSha256", "authorityExpiresAtMs", "deadlineMs",
                 "maxSuccessfulModelPhases", "maxModelCalls", "acceptedAtMs", "signature"});
      !known) {
    return fail(evidence_error(known.error().message));
  }
  const Reader r{json};
  AcceptedRecord a;
  a.schema_version = ZORVIK_TRY(r.unsigned_of<std::uint32_t>("schemaVersion"));
  a.turn_id = ZORVIK_TRY(r.text("turnId"));
  a.session_id = ZORVIK_TRY(r.text("sessionId"));
  a.prompt_sha256 = ZORVIK_TRY(r.text("promptSha256"));
  a.context_sha256 = ZORVIK_TRY(r.text("contextSha256"));
  a.app_version = ZORVIK_TRY(r.text("appVersion"));
  a.tenant_id = ZORVIK_TRY(r.text("tenantId"));
  a.actor_id = ZORVIK_TRY(r.text("actorId"));
  a.device_id = ZORVIK_TRY(r.text("deviceId"));
  a.session_assertion_sha256 = ZORVIK_TRY(r.text("sessionAssertionSha256"));
  a.authority_expires_at_ms = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("authorityExpiresAtMs"));
  a.deadline_ms = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("deadlineMs"));
  a.max_successful_model_phases = ZORVIK_TRY(r.unsigned_of<std::uint16_t>("maxSuccessfulModelPhases"));
  a.max_model_calls = ZORVIK_TRY(r.unsigned_of<std::uint16_t>("maxModelCalls"));
  a.accepted_at_ms = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("acceptedAtMs"));
  a.signature = ZORVIK_TRY(r.text("signature"));
  return a;
}

// Like parse_accepted_record, this leaves signature and contract to its verifier. One bad trace or
// an unknown status fails the whole record; no part of it is returned.
Result<TerminalRecord> parse_terminal_record(std::string_view bytes) {
  Json json;
  json = ZORVIK_TRY(parse_object(bytes, "terminal turn record"));
  if (auto known = json_field::only_known(json, {"schemaVersion",
                                                 "turnId",
                                                 "sessionId",
                                                 "promptSha256",
                                                 "acceptedRecordSha256",
                                                 "appVersion",
                                                 "tenantId",
                                                 "actorId",
                                                 "deviceId",
                                                 "sessionAssertionSha256",
                                                 "authorityExpiresAtMs",
                                                 "status",
                                                 "errorKind",
                                                 "successfulModelPhases",
                                                 "modelCalls",
                                                 "modelCallsTotal",
                                                 "toolCallsExecuted",
                                                 "responseSha256",
                                                 "finalizedAtMs",
                                                 "signature"});
      !known) {
    return fail(evidence_error(known.error().message));
  }
  const Reader r{json};
  TerminalRecord t;
  t.schema_version = ZORVIK_TRY(r.unsigned_of<std::uint32_t>("schemaVersion"));
  t.turn_id = ZORVIK_TRY(r.text("turnId"));
  t.session_id = ZORVIK_TRY(r.text("sessionId"));
  t.prompt_sha256 = ZORVIK_TRY(r.text("promptSha256"));
  t.accepted_record_sha256 = ZORVIK_TRY(r.text("acceptedRecordSha256"));
  t.app_version = ZORVIK_TRY(r.text("appVersion"));
  t.tenant_id = ZORVIK_TRY(r.text("tenantId"));
  t.actor_id = ZORVIK_TRY(r.text("actorId"));
  t.device_id = ZORVIK_TRY(r.text("deviceId"));
  t.session_assertion_sha256 = ZORVIK_TRY(r.text("sessionAssertionSha256"));
  t.authority_expires_at_ms = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("authorityExpiresAtMs"));
  std::string status;
  status = ZORVIK_TRY(r.text("status"));
  const auto parsed_status = turn_status_from_name(status);
  if (!parsed_status) {
    return fail(evidence_error(fmt::format(
        "unknown variant `{}`, expected one of `completed`, `failed`, `cancelled`, `timeout`, `planning_invalid`, "
        "`budget_exhausted`",
        status)));
  }
  t.status = *parsed_status;
  t.error_kind = ZORVIK_TRY(r.optional("errorKind"));
  t.successful_model_phases = ZORVIK_TRY(r.unsigned_of<std::uint16_t>("successfulModelPhases"));
  auto calls = json_field::require(json, "modelCalls");
  if (!calls) return fail(evidence_error(calls.error().message));
  if (!(*calls)->is_array()) return fail(evidence_error("invalid type for field `modelCalls`: expected an array"));
  // Traces are appended in file order because the signed text is rebuilt in that order.
  for (const auto& entry : **calls) {
    ModelCallTrace trace;
    trace = ZORVIK_TRY(parse_trace(entry));
    t.model_calls.push_back(std::move(trace));
  }
  if (json.contains("modelCallsTotal"))
    t.model_calls_total = ZORVIK_TRY(r.unsigned_of<std::uint32_t>("modelCallsTotal"));
  t.tool_calls_executed = ZORVIK_TRY(r.unsigned_of<std::uint32_t>("toolCallsExecuted"));
  t.response_sha256 = ZORVIK_TRY(r.optional("responseSha256"));
  t.finalized_at_ms = ZORVIK_TRY(r.unsigned_of<std::uint64_t>("finalizedAtMs"));
  t.signature = ZORVIK_TRY(r.text("signature"));
  return t;
}

// Accepts a signature only if key, device and payload all fit together. The steps go from decoding
// to length to device binding to the signature itself, so a failure names the step that caused it
// and nothing is verified with a key that does not belong to the device.
Result<void> verify_evidence_signature(std::string_view payload, std::string_view signature,
                                       std::string_view verifying_key, std::string_view device_id) {
  auto key = decode_url64(verifying_key);
  if (!key) return fail(evidence_error("turn evidence public key is invalid"));
  // The 32 and 64 byte lengths have to be settled before the fixed-size spans below are made; a
  // span over a shorter buffer would read past its end.
  if (key->size() != 32) return fail(evidence_error("turn evidence public key has the wrong length"));
  // The device id is the SHA-256 hex of the 32 decoded key bytes, not of their base64 text. A
  // record naming one device therefore cannot be verified with another device's key, even if that
  // key made the signature.
  if (sha256_hex_text(std::string_view(reinterpret_cast<const char*>(key->data()), key->size())) != device_id) {
    return fail(evidence_error("turn evidence device binding conflicts"));
  }
  auto sig = decode_url64(signature);
  if (!sig) return fail(evidence_error("turn evidence signature is invalid"));
  if (sig->size() != 64) return fail(evidence_error("turn evidence signature has the wrong length"));
  const std::span<const std::uint8_t, 32> key_bytes(key->data(), 32);
  // Thirty-two bytes need not encode a point on the curve, so this is reported as a bad key and
  // not as a failed signature.
  if (!foundation::ed25519_key_is_curve_point(key_bytes)) {
    return fail(evidence_error("turn evidence public key is invalid"));
  }
  if (!foundation::ed25519_verify_strict(key_bytes, std::span<const std::uint8_t, 64>(sig->data(), 64), payload)) {
    return fail(evidence_error("turn evidence signature verification failed"));
  }
  return {};
}

Result<void> verify_accepted_record(const AcceptedRecord& r, std::string_view verifying_key) {
  // Rules a signature cannot vouch for. A phase limit of 0 fails; 3 phases with 3 calls pass and 4
  // phases with 3 calls do not. The assertion hash must have the length of a SHA-256 in hex, 64
  // characters, and its digits are not looked at. The authority must expire strictly after
  // acceptance.
  const bool contract = r.schema_version == kEvidenceSchemaVersion && r.app_version == kEvidenceAppVersion &&
                        r.max_successful_model_phases >= 1 && r.max_successful_model_phases <= r.max_model_calls &&
                        !r.tenant_id.empty() && !r.actor_id.empty() && r.session_assertion_sha256.size() == 64 &&
                        r.authority_expires_at_ms > r.accepted_at_ms;
  if (!contract) return fail(evidence_error("accepted turn record contract is invalid"));
  auto payload = ZORVIK_TRY(accepted_signing_payload(r));
  return verify_evidence_signature(payload, r.signature, verifying_key, r.device_id);
}

Result<void> verify_terminal_record(const TerminalRecord& r, std::string_view verifying_key) {
  const bool contract = r.schema_version == kEvidenceSchemaVersion && r.app_version == kEvidenceAppVersion &&
                        !r.tenant_id.empty() && !r.actor_id.empty() && r.session_assertion_sha256.size() == 64;
  if (!contract) return fail(evidence_error("terminal turn record contract is invalid"));
  // A terminal record states a finished turn, so a call still marked as attempted or unvalidated
  // is refused. Start and end times may be equal, as for a call of under a millisecond. The output
  // hash may be absent, but when present it must be 64 characters. A turn that ended before its
  // first call has no traces and passes the loop.
  for (const auto& t : r.model_calls) {
    const bool complete = !t.correlation_id.empty() && !t.phase.empty() && !t.role.empty() &&
                          t.completed_at_ms >= t.started_at_ms && t.outcome_status != "attempted" &&
                          (!t.output_sha256 || t.output_sha256->size() == 64) && t.validation_status != "unvalidated";
    if (!complete) return fail(evidence_error("terminal turn model trace is incomplete"));
  }
  auto payload = ZORVIK_TRY(terminal_signing_payload(r));
  // The key is checked against the record's own device id; comparing that id with the turn's is
  // left to the caller.
  return verify_evidence_signature(payload, r.signature, verifying_key, r.device_id);
}

// Decides whether a second terminal write merely repeats the first. Finalization time and
// signature can differ between two attempts at the same outcome, so they are levelled on copies,
// as is the total call count; the arguments stay unchanged. Records finalized at 1000 and 1005
// with all else alike are equal, while one completed and one failed are not.
bool same_terminal_outcome(const TerminalRecord& a, const TerminalRecord& b) {
  TerminalRecord left = a;
  TerminalRecord right = b;
  for (auto* r : {&left, &right}) {
    r->finalized_at_ms = 0;
    r->model_calls_total = 0;
    r->signature.clear();
  }
  // A field that may vary between attempts has to be levelled above, or a repeated write is
  // reported as a conflict.
  return left == right;
}

}  // namespace zorvik::engine
