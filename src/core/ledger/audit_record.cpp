/*
 * Converts audit records to canonical JSON and back, checks their limits, and seals them with a
 * keyed digest. One table of members drives the writer and both forms the reader accepts, an
 * object or an array. The digest is taken over the writer's text with the integrity member
 * blanked, so changing a name, the order or a presence rule in the table changes the digests that
 * stored records are compared with. A new record gets its event id first and its integrity digest
 * last; validation expects both to be filled in.
 */
#include "core/ledger/audit_record.h"

#include <array>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/framing.h"
#include "base/json.h"
#include "base/overloaded.h"
#include "base/uuid.h"

namespace zorvik::ledger {

namespace {

// Indexed by the enumerator's numeric value, and outcome_from_word casts the index back. The order
// here must therefore follow the enum, and the same holds for kOutcomeNames.
constexpr std::array<std::string_view, 7> kOutcomeWords = {
    "attempted", "awaiting_approval", "intent_persisted", "completed", "rejected", "failed", "indeterminate"};
constexpr std::array<std::string_view, 7> kOutcomeNames = {
    "Attempted", "AwaitingApproval", "IntentPersisted", "Completed", "Rejected", "Failed", "Indeterminate"};

// How a member appears in the JSON form.
enum class Presence {
  always,            // written; required by the reader
  // The reader also accepts a missing key here and takes it as absent.
  null_when_absent,  // written, null when absent
  // If the key is there with null, the reader takes that as absent as well.
  omitted_when_absent,
  omitted_when_empty,  // admissionAuthoritySha256: a reader takes a missing key as ""
};

using R = LocalToolAuditRecord;
using Member =
    std::variant<std::uint32_t R::*, std::uint64_t R::*, std::string R::*, std::optional<std::string> R::*,
                 std::optional<std::uint64_t> R::*, std::optional<std::uint32_t> R::*, LocalToolAuditOutcome R::*>;

// The alternative held by member selects the conversion in both directions, so a new member of an
// existing type needs only a row in the table, while a new type needs a branch in the reader and
// in the writer.
struct Field {
  std::string_view name;
  Member member;
  Presence presence;
};

// The one list of members: the writer's key order, the reader's names and its array order.
const std::array<Field, kAuditRecordFieldCount> kFields = {{
    {"version", &R::version, Presence::always},
    {"eventId", &R::event_id, Presence::always},
    {"integritySha256", &R::integrity_sha256, Presence::always},
    {"executionId", &R::execution_id, Presence::always},
    {"occurredAtMs", &R::occurred_at_ms, Presence::always},
    {"authoritySha256", &R::authority_sha256, Presence::always},
    {"admissionAuthoritySha256", &R::admission_authority_sha256, Presence::omitted_when_empty},
    {"brokerSessionSha256", &R::broker_session_sha256, Presence::always},
    {"turnSha256", &R::turn_sha256, Presence::always},
    {"sequence", &R::sequence, Presence::always},
    {"toolName", &R::tool_name, Presence::always},
    {"governanceClass", &R::governance_class, Presence::always},
    {"auditKind", &R::audit_kind, Presence::always},
    {"outcome", &R::outcome, Presence::always},
    {"schemaSha256", &R::schema_sha256, Presence::always},
    {"invocationSha256", &R::invocation_sha256, Presence::always},
    {"argsSha256", &R::args_sha256, Presence::always},
    {"outputSha256", &R::output_sha256, Presence::null_when_absent},
    {"approvalSha256", &R::approval_sha256, Presence::null_when_absent},
    {"hostIdentitySha256", &R::host_identity_sha256, Presence::omitted_when_absent},
    {"authorizationBasis", &R::authorization_basis, Presence::omitted_when_absent},
    {"standingGrantSha256", &R::standing_grant_sha256, Presence::omitted_when_absent},
    {"requestGrantSha256", &R::request_grant_sha256, Presence::omitted_when_absent},
    {"requestIngress", &R::request_ingress, Presence::omitted_when_absent},
    {"requestScopeSha256", &R::request_scope_sha256, Presence::omitted_when_absent},
    {"requestTargetsSha256", &R::request_targets_sha256, Presence::omitted_when_absent},
    {"requestExpiresAtMs", &R::request_expires_at_ms, Presence::omitted_when_absent},
    {"requestUseLimit", &R::request_use_limit, Presence::omitted_when_absent},
    {"requestUseIndex", &R::request_use_index, Presence::omitted_when_absent},
    {"policyAction", &R::policy_action, Presence::omitted_when_absent},
    {"errorKind", &R::error_kind, Presence::null_when_absent},
    {"summaryCode", &R::summary_code, Presence::always},
}};

// ---- reading ----

using ReadError = std::string;

// The message quotes the offending value as JSON text, so a wrong type and a number out of range
// are both visible in it.
std::string field_error(std::string_view name, std::string_view expected, const Json& got) {
  return fmt::format("invalid type for field `{}`: expected {}, found {}", name, expected, json_text(got));
}

std::expected<std::uint64_t, ReadError> read_unsigned(const Field& f, const Json& v, std::uint64_t max,
                                                      std::string_view what) {
  // Negative numbers and fractions fail the first test. The range test comes before any narrowing:
  // for a 32-bit member 4294967295 passes and 4294967296 is refused, where a bare cast would turn
  // it into 0.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) return std::unexpected(field_error(f.name, what, v));
  return v.get<std::uint64_t>();
}

// Accepts "completed" and also {"completed": null}. Anything else, such as an object with two keys
// or a non-null value, is a type error, while an unlisted word gets an error that names the
// accepted ones.
std::expected<LocalToolAuditOutcome, ReadError> read_outcome(const Field& f, const Json& v) {
  std::string word;
  if (v.is_string()) {
    word = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // The word may also stand as the only key of an object whose value is null.
    word = v.begin().key();
  } else {
    return std::unexpected(field_error(f.name, "an outcome word", v));
  }
  if (auto outcome = outcome_from_word(word)) return *outcome;
  std::string expected;
  for (auto w : kOutcomeWords) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", w);
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", word, expected));
}

// Stores one present (non-null) value into its member.
std::expected<void, ReadError> read_value(R& record, const Field& f, const Json& v) {
  return std::visit(Overloaded{
                        [&](std::uint32_t R::*m) -> std::expected<void, ReadError> {
                          auto n = ZORVIK_TRY(read_unsigned(f, v, std::numeric_limits<std::uint32_t>::max(),
                                                            "an unsigned 32-bit integer"));
                          record.*m = static_cast<std::uint32_t>(n);
                          return {};
                        },
                        [&](std::uint64_t R::*m) -> std::expected<void, ReadError> {
                          auto n = ZORVIK_TRY(read_unsigned(f, v, std::numeric_limits<std::uint64_t>::max(),
                                                            "an unsigned 64-bit integer"));
                          record.*m = n;
                          return {};
                        },
                        [&](std::optional<std::uint32_t> R::*m) -> std::expected<void, ReadError> {
                          auto n = ZORVIK_TRY(read_unsigned(f, v, std::numeric_limits<std::uint32_t>::max(),
                                                            "an unsigned 32-bit integer"));
                          // The cast loses nothing, because read_unsigned has already limited the
                          // value to 32 bits.
                          record.*m = static_cast<std::uint32_t>(n);
                          return {};
                        },
                        [&](std::optional<std::uint64_t> R::*m) -> std::expected<void, ReadError> {
                          auto n = ZORVIK_TRY(read_unsigned(f, v, std::numeric_limits<std::uint64_t>::max(),
                                                            "an unsigned 64-bit integer"));
                          record.*m = n;
                          return {};
                        },
                        [&](std::string R::*m) -> std::expected<void, ReadError> {
                          if (!v.is_string()) return std::unexpected(field_error(f.name, "a string", v));
                          record.*m = v.get<std::string>();
                          return {};
                        },
                        [&](std::optional<std::string> R::*m) -> std::expected<void, ReadError> {
                          if (!v.is_string()) return std::unexpected(field_error(f.name, "a string", v));
                          record.*m = v.get<std::string>();
                          return {};
                        },
                        [&](LocalToolAuditOutcome R::*m) -> std::expected<void, ReadError> {
                          auto outcome = ZORVIK_TRY(read_outcome(f, v));
                          record.*m = outcome;
                          return {};
                        },
                    },
                    f.member);
}

std::unexpected<Error> fail_parse(std::string message) { return fail(tool_error_parse(message)); }

}  // namespace

std::string_view outcome_word(LocalToolAuditOutcome outcome) {
  return kOutcomeWords[static_cast<std::size_t>(outcome)];
}
// Gives the capitalised form, which goes into the event id's hash; the JSON carries outcome_word
// instead.
std::string_view outcome_name(LocalToolAuditOutcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

// The other four outcomes, rejected among them, do not count as terminal.
bool is_terminal(LocalToolAuditOutcome outcome) {
  return outcome == LocalToolAuditOutcome::completed || outcome == LocalToolAuditOutcome::failed ||
         outcome == LocalToolAuditOutcome::indeterminate;
}

// The comparison is exact and case-sensitive: "failed" is at index 5 and gives that enumerator,
// "Failed" gives nothing.
std::optional<LocalToolAuditOutcome> outcome_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kOutcomeWords.size(); ++i) {
    if (kOutcomeWords[i] == word) return static_cast<LocalToolAuditOutcome>(i);
  }
  return std::nullopt;
}

// Walks the table in order, so equal records give equal text, which the integrity digest relies
// on. Absent numbers are left out; an absent string is left out or written as null, as its
// presence rule says.
Result<std::string> write_audit_record_json(const LocalToolAuditRecord& record) {
  CanonicalJsonWriter w(1024);
  w.begin_object();
  for (const Field& f : kFields) {
    std::visit(Overloaded{
                   [&](std::uint32_t R::*m) { w.key(f.name).u64(record.*m); },
                   [&](std::uint64_t R::*m) { w.key(f.name).u64(record.*m); },
                   [&](std::optional<std::uint32_t> R::*m) {
                     if (record.*m) w.key(f.name).u64(*(record.*m));
                   },
                   [&](std::optional<std::uint64_t> R::*m) {
                     if (record.*m) w.key(f.name).u64(*(record.*m));
                   },
                   [&](std::string R::*m) {
                     // Leaving out the empty value lets a record that was read without this key
                     // produce the same text again, so its digest still matches.
                     if (f.presence == Presence::omitted_when_empty && (record.*m).empty()) return;
                     w.key(f.name).text(record.*m);
                   },
                   [&](std::optional<std::string> R::*m) {
                     if (record.*m) {
                       w.key(f.name).text(*(record.*m));
                     } else if (f.presence == Presence::null_when_absent) {
                       w.key(f.name).null();
                     }
                   },
                   [&](LocalToolAuditOutcome R::*m) { w.key(f.name).text(outcome_word(record.*m)); },
               },
               f.member);
  }
  w.end_object();
  return std::move(w).finish();
}

// Takes an object with named members or an array with the values in table order. The first value
// that does not fit ends the reading with a parse error, and no partial record is returned.
Result<LocalToolAuditRecord> read_local_tool_audit_record(std::string_view json) {
  auto parsed = ZORVIK_TRY(parse_json_strict(json));
  R record;
  std::array<bool, kAuditRecordFieldCount> seen{};
  if (parsed.is_array()) {
    // Array elements have no names, so the length must match exactly: one missing element would
    // shift all later values onto the wrong members.
    if (parsed.size() != kAuditRecordFieldCount) {
      return fail_parse(fmt::format("invalid length {}, expected struct LocalToolAuditRecord with {} elements",
                                    parsed.size(), kAuditRecordFieldCount));
    }
    for (std::size_t i = 0; i < kAuditRecordFieldCount; ++i) {
      const Json& v = parsed[i];
      // Null stands for absent only where the member is optional, and the fresh record already
      // holds it as absent. A null in the place of admissionAuthoritySha256 is refused, because
      // that member is a plain string.
      if (v.is_null() && kFields[i].presence != Presence::always &&
          kFields[i].presence != Presence::omitted_when_empty) {
        seen[i] = true;
        continue;
      }
      if (auto r = read_value(record, kFields[i], v); !r) return fail_parse(r.error());
      seen[i] = true;
    }
    return record;
  }
  if (!parsed.is_object()) {
    return fail_parse(fmt::format("invalid type: expected struct LocalToolAuditRecord, found {}", json_text(parsed)));
  }
  // A key that matches no table row falls through the inner loop and is ignored.
  for (const auto& [key, v] : parsed.items()) {
    for (std::size_t i = 0; i < kAuditRecordFieldCount; ++i) {
      if (kFields[i].name != key) continue;
      seen[i] = true;
      const bool nullable =
          kFields[i].presence == Presence::null_when_absent || kFields[i].presence == Presence::omitted_when_absent;
      // The key counts as seen and the member keeps its absent state. For a member that is not
      // nullable, null goes on to read_value and fails there.
      if (v.is_null() && nullable) break;
      if (auto r = read_value(record, kFields[i], v); !r) return fail_parse(r.error());
      break;
    }
  }
  // Only members marked always are demanded. Without "toolName" the result is "missing field
  // `toolName`"; without "outputSha256" the record reads with no output digest.
  for (std::size_t i = 0; i < kAuditRecordFieldCount; ++i) {
    if (!seen[i] && kFields[i].presence == Presence::always) {
      return fail_parse(fmt::format("missing field `{}`", kFields[i].name));
    }
  }
  return record;
}

// Expects a 32-byte digest in hex, hence 64 characters. Both letter cases pass, the empty string
// does not.
bool is_ledger_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<void> require_ledger_key(std::string_view text) {
  if (is_ledger_key(text)) return {};
  return fail(tool_error_new("ledger_invalid_key", "ledger keys must be SHA-256 digests"));
}

// Meant for a finished record: an event id or integrity digest that is still empty fails as
// "ledger_invalid_key". Other violations give "ledger_invalid_record".
Result<void> validate_audit_record(const LocalToolAuditRecord& r) {
  // The admission authority is required here although the reader accepts a record without it, so
  // such a record reads but does not validate.
  for (const std::string* key :
       {&r.event_id, &r.integrity_sha256, &r.execution_id, &r.authority_sha256, &r.admission_authority_sha256,
        &r.broker_session_sha256, &r.turn_sha256, &r.invocation_sha256, &r.args_sha256}) {
    ZORVIK_TRY(require_ledger_key(*key));
  }
  // Written out in full because the size limit applies to the JSON text as a whole, beyond the
  // limits on single members.
  auto json = write_audit_record_json(r);
  if (!json) return fail(tool_error_with_message("ledger_invalid_record", json.error().message));
  // An absent value passes, but one that is present and empty fails, as it is not 64 characters
  // long.
  auto absent_or_key = [](const std::optional<std::string>& v) { return !v || is_ledger_key(*v); };
  auto absent_or_at_most = [](const std::optional<std::string>& v, std::size_t n) { return !v || v->size() <= n; };
  const bool valid = json->size() <= kMaxAuditRecordBytes && r.version == 1 && r.tool_name.size() <= 128 &&
                     r.audit_kind.size() <= 128 && r.summary_code.size() <= 128 &&
                     absent_or_at_most(r.error_kind, 64) && absent_or_key(r.output_sha256) &&
                     absent_or_key(r.approval_sha256) && absent_or_key(r.host_identity_sha256) &&
                     absent_or_key(r.standing_grant_sha256) && absent_or_key(r.request_grant_sha256) &&
                     absent_or_at_most(r.authorization_basis, 64) && absent_or_at_most(r.request_ingress, 64) &&
                     absent_or_at_most(r.policy_action, 80);
  if (!valid) return fail(tool_error_new("ledger_invalid_record", "invalid audit record"));
  return {};
}

Result<std::string> audit_record_integrity(const foundation::SessionDigestKey& key,
                                           const LocalToolAuditRecord& record) {
  // The digest cannot cover itself, so it is blanked in a copy. The key is still written, with ""
  // as its value, which gives sealing and checking the same text whatever the member held before.
  LocalToolAuditRecord blank = record;
  blank.integrity_sha256.clear();
  auto json = ZORVIK_TRY(write_audit_record_json(blank));
  return foundation::keyed_digest_hex(key, json);
}

// The random part makes two events of the same execution, outcome and time differ. The id
// therefore cannot be computed again from the record, and must be stored.
std::string new_audit_event_id(std::string_view execution_id, LocalToolAuditOutcome outcome, std::uint64_t time_ms,
                               std::string_view error_kind, std::string_view summary_code) {
  return sha256_hex_text(fmt::format("{}\n{}\n{}\n{}\n{}\n{}", execution_id, outcome_name(outcome), time_ms, error_kind,
                                     summary_code, random_uuid_text()));
}

// A record that cannot be written as JSON counts as not matching, so callers see false and no
// separate error. The comparison takes constant time, so its duration does not tell how much of a
// digest was right.
bool audit_record_integrity_matches(const foundation::SessionDigestKey& key, const LocalToolAuditRecord& record) {
  auto expected = audit_record_integrity(key, record);
  return expected && constant_time_equal(*expected, record.integrity_sha256);
}

}  // namespace zorvik::ledger
