// The audit record's JSON form (key order, null and left-out members, escaping), the strict
// reader of stored records, validation before storage, the integrity digest and the ledger
// privacy key, the last two checked against OpenSSL's HMAC.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/crypto.h"
#include "core/ledger/audit_record.h"

namespace zorvik::test {
namespace {

using namespace zorvik::ledger;

// Sixty-four copies of one character have the length of a SHA-256 digest in hex, so any hex digit
// gives a value the ledger takes as a key. Giving each digest member its own digit makes two
// swapped members show up in a comparison.
std::string key_text(char c) { return std::string(64, c); }

// The valid starting record that the tests copy and then change. Members not set here keep their
// defaults, so the JSON form writes some of them as null and leaves the others out.
LocalToolAuditRecord sample() {
  LocalToolAuditRecord r;
  r.event_id = key_text('1');
  r.integrity_sha256 = key_text('2');
  r.execution_id = key_text('3');
  r.occurred_at_ms = 1700000000000;
  r.authority_sha256 = key_text('4');
  r.admission_authority_sha256 = key_text('5');
  r.broker_session_sha256 = key_text('6');
  r.turn_sha256 = key_text('7');
  r.sequence = 3;
  r.tool_name = "time.now";
  r.governance_class = "read";
  r.audit_kind = "agent.tool.time.now";
  r.outcome = LocalToolAuditOutcome::intent_persisted;
  r.schema_sha256 = key_text('8');
  r.invocation_sha256 = key_text('9');
  r.args_sha256 = key_text('a');
  r.summary_code = "dispatch_authorized";
  return r;
}

// Computes the reference digest through OpenSSL alone, so an error in the project's own HMAC
// cannot hide by appearing on both sides of a comparison. The 32 bytes of `out` are exactly one
// SHA-256 digest.
std::string openssl_hmac_hex(std::string_view key, std::string_view message) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

TEST(AuditRecord, JsonFormKeepsOrderNullsAndLeftOutMembers) {
  LocalToolAuditRecord r = sample();
  r.tool_name = "q\"\\\n\x1f\xc3\xa9/";
  const std::string json = write_audit_record_json(r).value();
  // The whole text is compared because the integrity digest is taken over these bytes, so a moved
  // member or a changed null would alter the digest of the same record. Unset outputSha256,
  // approvalSha256 and errorKind are written as null, while unset members such as requestUseIndex
  // and policyAction do not appear.
  EXPECT_EQ(json,
            "{\"version\":1,\"eventId\":\"" + key_text('1') + "\",\"integritySha256\":\"" + key_text('2') +
                "\",\"executionId\":\"" + key_text('3') + "\",\"occurredAtMs\":1700000000000,\"authoritySha256\":\"" +
                key_text('4') + "\",\"admissionAuthoritySha256\":\"" + key_text('5') + "\",\"brokerSessionSha256\":\"" +
                key_text('6') + "\",\"turnSha256\":\"" + key_text('7') +
                "\",\"sequence\":3,\"toolName\":\"q\\\"\\\\\\n\\u001f\xc3\xa9/\",\"governanceClass\":\"read\","
                "\"auditKind\":\"agent.tool.time.now\",\"outcome\":\"intent_persisted\",\"schemaSha256\":\"" +
                key_text('8') + "\",\"invocationSha256\":\"" + key_text('9') + "\",\"argsSha256\":\"" + key_text('a') +
                "\",\"outputSha256\":null,\"approvalSha256\":null,\"errorKind\":null,"
                "\"summaryCode\":\"dispatch_authorized\"}");

  r = sample();
  // An empty admission authority is left out instead of being written as an empty string. The
  // reader turns the absent member back into an empty string, which is why the round trip below
  // compares equal.
  r.admission_authority_sha256.clear();
  r.request_use_index = 4;
  r.policy_action = "routine_read";
  const std::string without_admission = write_audit_record_json(r).value();
  EXPECT_EQ(without_admission.find("admissionAuthoritySha256"), std::string::npos);
  EXPECT_NE(without_admission.find("\"requestUseIndex\":4,\"policyAction\":\"routine_read\",\"errorKind\":null"),
            std::string::npos);
  auto read = read_local_tool_audit_record(without_admission);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, r);
  // An empty admission authority is not a ledger key, so such a record is never stored.
  EXPECT_EQ(validate_audit_record(r).error().code, "ledger_invalid_key");

  r = sample();
  // The byte 0xff cannot occur in UTF-8, so the writer fails. Validation reports the same record
  // under its own code, not the writer's.
  r.tool_name = "bad \xff";
  EXPECT_EQ(write_audit_record_json(r).error().code, "serialization_failed");
  EXPECT_EQ(validate_audit_record(r).error().code, "ledger_invalid_record");
}

TEST(AuditRecord, ReaderAcceptsAndRefuses) {
  const std::string good = write_audit_record_json(sample()).value();
  // Edits the first occurrence of `from` in the good text. `from` must occur there: otherwise find
  // gives npos and replace throws std::out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    std::string error_part;  // empty: reads
  };
  // Unknown members are skipped even when nested, an outcome may also be an object holding null,
  // and only whitespace may follow the record. A second errorKind is a duplicate although both are
  // null, and it is reported ahead of the summaryCode that the edit removed. The sequence
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds; 3.0 is refused because it
  // is not written as an integer.
  const std::vector<Case> cases = {
      {with("{", "{\"extra\":{\"nested\":[1,2]},"), ""},
      {with("\"intent_persisted\"", "{\"intent_persisted\":null}"), ""},
      {with("\"intent_persisted\"", "\"pending\""), "unknown variant `pending`"},
      {good + "x", "parse error"},
      {good + " \n", ""},
      {with("\"sequence\":3", "\"sequence\":3,\"sequence\":4"), "duplicate field `sequence`"},
      {with("\"version\":1,", ""), "missing field `version`"},
      {with("\"summaryCode\":\"dispatch_authorized\"", "\"errorKind\":null"), "duplicate field `errorKind`"},
      {with("\"sequence\":3", "\"sequence\":4294967296"), "field `sequence`"},
      {with("\"sequence\":3", "\"sequence\":-1"), "field `sequence`"},
      {with("\"sequence\":3", "\"sequence\":3.0"), "field `sequence`"},
      {with("\"toolName\":\"time.now\"", "\"toolName\":7"), "field `toolName`"},
      {"[1,2,3]", "invalid length 3, expected struct LocalToolAuditRecord with 32 elements"},
  };
  for (const Case& c : cases) {
    auto read = read_local_tool_audit_record(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << (read ? "" : read.error().message);
    } else {
      // Stops the test here on an unexpected success, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
    }
  }
  // The leading comma is cut together with the member, so the rest stays valid JSON. Unlike
  // version, this member may be missing.
  auto missing_admission =
      read_local_tool_audit_record(with(",\"admissionAuthoritySha256\":\"" + key_text('5') + "\"", ""));
  ASSERT_TRUE(missing_admission.has_value());
  EXPECT_EQ(missing_admission->admission_authority_sha256, "");
}

TEST(AuditRecord, ArrayFormReadsTheMembersInOrder) {
  const LocalToolAuditRecord r = sample();
  // Position alone names a member here, so unset ones need an explicit null even where the object
  // form leaves them out: 17 values, 14 nulls and the summary code make the 32 elements.
  std::string array =
      "[1,\"" + key_text('1') + "\",\"" + key_text('2') + "\",\"" + key_text('3') + "\",1700000000000,\"" +
      key_text('4') + "\",\"" + key_text('5') + "\",\"" + key_text('6') + "\",\"" + key_text('7') +
      "\",3,\"time.now\",\"read\",\"agent.tool.time.now\",\"intent_persisted\",\"" + key_text('8') + "\",\"" +
      key_text('9') + "\",\"" + key_text('a') +
      "\",null,null,null,null,null,null,null,null,null,null,null,null,null,null,\"dispatch_authorized\"]";
  auto read = read_local_tool_audit_record(array);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, r);
}

TEST(AuditRecord, ValidationLimits) {
  EXPECT_TRUE(validate_audit_record(sample()).has_value());
  struct Case {
    std::function<void(LocalToolAuditRecord&)> change;
    std::string code;  // empty: valid
  };
  // Limits are probed on both sides where it matters: 128 characters pass for a tool name and 129
  // do not, 80 pass for a policy action and 81 do not. Keys need exactly 64 hex digits of either
  // case and fail with their own code, whereas a malformed output digest counts as an invalid
  // record. The schema digest is not checked for form.
  const std::vector<Case> cases = {
      {[](auto& r) { r.tool_name = std::string(128, 't'); }, ""},
      {[](auto& r) { r.tool_name = std::string(129, 't'); }, "ledger_invalid_record"},
      {[](auto& r) { r.summary_code = std::string(129, 's'); }, "ledger_invalid_record"},
      {[](auto& r) { r.error_kind = std::string(65, 'e'); }, "ledger_invalid_record"},
      {[](auto& r) { r.policy_action = std::string(80, 'p'); }, ""},
      {[](auto& r) { r.policy_action = std::string(81, 'p'); }, "ledger_invalid_record"},
      {[](auto& r) { r.request_ingress = std::string(65, 'i'); }, "ledger_invalid_record"},
      {[](auto& r) { r.version = 2; }, "ledger_invalid_record"},
      {[](auto& r) { r.output_sha256 = "abc"; }, "ledger_invalid_record"},
      {[](auto& r) { r.event_id = std::string(64, 'A'); }, ""},
      {[](auto& r) { r.event_id = std::string(63, 'a'); }, "ledger_invalid_key"},
      {[](auto& r) { r.args_sha256 = std::string(65, 'a'); }, "ledger_invalid_key"},
      {[](auto& r) { r.turn_sha256 = std::string(63, 'a') + "g"; }, "ledger_invalid_key"},
      {[](auto& r) { r.schema_sha256 = "not checked"; }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    LocalToolAuditRecord r = sample();
    cases[i].change(r);
    auto valid = validate_audit_record(r);
    EXPECT_EQ(valid ? "" : valid.error().code, cases[i].code) << "case " << i;
  }
  // The JSON text may be 16384 bytes, not one more.
  LocalToolAuditRecord r = sample();
  // Setting the member to an empty string first puts its name and quotes into the measured size.
  // After that each x, which needs no escape, adds exactly one byte, so 16384 - base of them land
  // on the limit.
  r.request_scope_sha256 = "";
  const std::size_t base = write_audit_record_json(r).value().size();
  r.request_scope_sha256 = std::string(16384 - base, 'x');
  EXPECT_EQ(write_audit_record_json(r).value().size(), 16384u);
  EXPECT_TRUE(validate_audit_record(r).has_value());
  r.request_scope_sha256->push_back('x');
  EXPECT_EQ(validate_audit_record(r).error(), (Error{"ledger_invalid_record", "invalid audit record"}));
}

TEST(AuditRecord, IntegrityDigestIsTheKeyedDigestOfTheBlankedRecord) {
  foundation::SessionDigestKey key;
  key.fill(0x42);
  LocalToolAuditRecord r = sample();
  // Clearing the digest keeps the member in the text as an empty string, which the assertion below
  // confirms. Leaving it out would change the bytes being digested.
  r.integrity_sha256.clear();
  const std::string blanked = write_audit_record_json(r).value();
  ASSERT_NE(blanked.find("\"integritySha256\":\"\""), std::string::npos);
  const std::string expected = openssl_hmac_hex(std::string(32, '\x42'), blanked);
  // The sample passed here still carries a digest of its own, yet the result equals that of the
  // blanked text, so the function blanks the member itself.
  EXPECT_EQ(audit_record_integrity(key, sample()).value(), expected);

  r.integrity_sha256 = expected;
  EXPECT_TRUE(audit_record_integrity_matches(key, r));
  foundation::SessionDigestKey other = key;
  // A single flipped key bit must be enough to break the match, as must the changed sequence under
  // the right key below.
  other[0] ^= 1;
  EXPECT_FALSE(audit_record_integrity_matches(other, r));
  r.sequence = 4;
  EXPECT_FALSE(audit_record_integrity_matches(key, r));
}

TEST(AuditRecord, PrivacyKeyIsFramedHmacOfLabelAndTenantUnderTheDeviceSeed) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  const std::string label = "zorvik-studio.local-ledger.privacy-key.v1";
  const std::string tenant = "tenant-1";
  // Each part is preceded by its length as eight big-endian bytes: seven zeros and one byte, which
  // holds for lengths under 256. The label is 41 bytes and the tenant 8, so the message is 8 + 41
  // + 8 + 8 = 65 bytes. The lengths keep bytes from moving between label and tenant without
  // changing the message.
  std::string message(7, '\0');
  message += static_cast<char>(label.size());
  message += label;
  message += std::string(7, '\0');
  message += static_cast<char>(tenant.size());
  message += tenant;
  const foundation::SessionDigestKey key = foundation::ledger_privacy_hmac(seed, tenant);
  EXPECT_EQ(hex_lower(key), openssl_hmac_hex(std::string(reinterpret_cast<const char*>(seed.data()), 32), message));
  EXPECT_EQ(foundation::ledger_privacy_hmac(seed, tenant), key);
  EXPECT_NE(foundation::ledger_privacy_hmac(seed, "tenant-2"), key);
  // The derived key then digests text directly, with no length in front.
  EXPECT_EQ(foundation::keyed_digest_hex(key, "turn-1"),
            openssl_hmac_hex(std::string(reinterpret_cast<const char*>(key.data()), 32), "turn-1"));
}

}  // namespace
}  // namespace zorvik::test
