// The signed turn records: canonical bytes checked against OpenSSL, the contract and signature
// failure texts, the strict reader, the outcome comparison and the error-kind slug.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/engine/evidence_records.h"
#include "core/engine/evidence_test_keys.h"

namespace zorvik::engine {
namespace {

using test::device_id_of;
using test::fixed_key_pair;
using test::public_key_text;

// Builds accepted and terminal turn records from a key pair with a fixed seed and takes them
// through signing, serialising, parsing and verifying. The sample builders return records without
// a signature. A test changes fields first and signs after that, because the signature covers a
// payload made from those fields. Contract cases are signed after their change, so a refusal there
// comes from the contract and not from a stale signature. Reader cases work the other way round
// and edit the text of a file that is already signed.
const std::string kAssertion = std::string(64, 'a');

// The prompt is stored only as a digest, so its quotes and newline do not test the JSON escaping;
// the tenant's non-ASCII letter and the control byte in the actor do. The hex escape ends at the
// slash, which is no hex digit, so the actor is "actor", byte 1, "/1". The authority expires
// 300000 ms after acceptance, which leaves the contract cases room to move either time.
AcceptedRecord sample_accepted(const foundation::DeviceKeyPair& pair) {
  AcceptedRecord r;
  r.turn_id = "turn-1";
  r.session_id = "session:1";
  r.prompt_sha256 = sha256_hex_text("Tidy my \"notes\"\n");
  r.context_sha256 = sha256_hex_text("context");
  r.tenant_id = "tenant-é";
  r.actor_id = "actor\x01/1";
  r.device_id = device_id_of(pair);
  r.session_assertion_sha256 = kAssertion;
  r.authority_expires_at_ms = 1700000300000;
  r.deadline_ms = 90000;
  r.max_successful_model_phases = 4;
  r.max_model_calls = 8;
  r.accepted_at_ms = 1700000000000;
  return r;
}

// Only the correlation id depends on n. The completion time 9 lies after the start time 5, and a
// case that sets it to 4 relies on that gap to get an incomplete trace.
ModelCallTrace finished_trace(int n) {
  ModelCallTrace t;
  t.correlation_id = "model-call.plan." + std::to_string(n);
  t.phase = "plan";
  t.role = "Brenn";
  t.provider_model = "m-1";
  t.provider_reported = true;
  t.output_sha256 = sha256_hex_text("out");
  t.tokens_in = 10;
  t.tokens_out = 20;
  t.started_at_ms = 5;
  t.completed_at_ms = 9;
  t.outcome_status = "response_received";
  t.validation_status = "valid";
  return t;
}

// The response digest is not set here, which is why the round trip finds it written as null. The
// total equals the two traces in the list.
TerminalRecord sample_terminal(const foundation::DeviceKeyPair& pair) {
  TerminalRecord r;
  r.turn_id = "turn-1";
  r.session_id = "session:1";
  r.prompt_sha256 = sha256_hex_text("p");
  r.accepted_record_sha256 = sha256_hex_text("a");
  r.tenant_id = "tenant";
  r.actor_id = "actor";
  r.device_id = device_id_of(pair);
  r.session_assertion_sha256 = kAssertion;
  r.authority_expires_at_ms = 1700000300000;
  r.status = TurnStatus::failed;
  r.error_kind = "model_timeout";
  r.successful_model_phases = 2;
  r.model_calls = {finished_trace(1), finished_trace(2)};
  r.model_calls_total = 2;
  r.tool_calls_executed = 1;
  r.finalized_at_ms = 1700000001000;
  return r;
}

// The payload argument is the signing-payload function that fits the record type. ASSERT_TRUE
// needs a void function and leaves only this helper: if no payload can be made, the test is marked
// as failed but its caller carries on with the signature unchanged.
template <typename Record, typename Payload>
void sign_record(Record& r, const foundation::DeviceKeyPair& pair, Payload payload) {
  auto bytes = payload(r);
  ASSERT_TRUE(bytes.has_value());
  r.signature = foundation::sign_base64url(pair, std::string_view(*bytes));
}

TEST(EvidenceRecords, AcceptedRoundTripMatchesItsSignedFormAndOpenSslVerifiesIt) {
  const auto pair = fixed_key_pair();
  AcceptedRecord r = sample_accepted(pair);
  sign_record(r, pair, accepted_signing_payload);
  auto file = serialize_accepted_record(r);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->back(), '\n');
  // The signed JSON is the file's JSON with its last member taken out.
  const std::string member = ",\"signature\":\"" + r.signature + "\"}";
  // The closing brace is part of the searched text, so finding it also proves that the signature
  // is the last member.
  ASSERT_NE(file->find(member), std::string::npos);
  // Cuts the signature member, the closing brace and the final newline (the extra 1), then puts
  // the brace back. The subtraction relies on the newline and the member checked just above.
  const std::string json_without_signature = file->substr(0, file->size() - member.size() - 1) + "}";
  EXPECT_EQ(*accepted_signing_payload(r), std::string(kAcceptedSchemaLabel) + "\n" + json_without_signature);
  // The 44 characters stop in the middle of the name sessionId. They pin the member order and the
  // absence of white space, both of which are part of the signed bytes.
  EXPECT_EQ(json_without_signature.substr(0, 44), R"({"schemaVersion":1,"turnId":"turn-1","sessio)");
  // Byte 1 is written as a six-character escape while the slash stays as it is. Another valid JSON
  // spelling of the same value would give different signed bytes.
  EXPECT_NE(file->find(R"("actorId":"actor\u0001/1")"), std::string::npos);
  // An Ed25519 signature has 64 bytes. Unpadded base64 turns the first 63 into 84 characters and
  // the last one into 2, which makes 86.
  EXPECT_EQ(r.signature.size(), 86U);
  EXPECT_TRUE(test::openssl_verifies(public_key_text(pair), r.signature, *accepted_signing_payload(r)));

  auto parsed = parse_accepted_record(*file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, r);
  EXPECT_TRUE(verify_accepted_record(*parsed, public_key_text(pair)).has_value());
}

TEST(EvidenceRecords, TerminalRoundTripAndExtraWhiteSpaceStillVerifies) {
  const auto pair = fixed_key_pair();
  TerminalRecord r = sample_terminal(pair);
  // Only the second trace loses these values, so the null sequence searched for below must come
  // from it. An absent optional value is written as null and not left out, and the record still
  // verifies.
  r.model_calls[1].provider_model.reset();
  r.model_calls[1].output_sha256.reset();
  sign_record(r, pair, terminal_signing_payload);
  auto file = serialize_terminal_record(r);
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(file->find(R"("providerModel":null,"providerReported":true,"outputSha256":null)"), std::string::npos);
  EXPECT_NE(file->find(R"("responseSha256":null,"finalizedAtMs":1700000001000,"signature")"), std::string::npos);
  EXPECT_TRUE(test::openssl_verifies(public_key_text(pair), r.signature, *terminal_signing_payload(r)));
  auto parsed = parse_terminal_record(*file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, r);
  EXPECT_TRUE(verify_terminal_record(*parsed, public_key_text(pair)).has_value());

  std::string spaced = *file;
  // After the replacement the comma sits at at + 1, so the search resumes at at + 3; resuming at
  // at + 1 would find the same comma without end. Sample strings must stay free of commas, since
  // one inside a value would be padded too and change what was signed.
  for (std::size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 3)) {
    spaced.replace(at, 1, " , ");
  }
  auto reparsed = parse_terminal_record(spaced);
  ASSERT_TRUE(reparsed.has_value()) << reparsed.error().message;
  // Verification takes the parsed record and builds the payload again from its fields, so the
  // spacing of the file has no influence on the signature.
  EXPECT_TRUE(verify_terminal_record(*reparsed, public_key_text(pair)).has_value());
}

TEST(EvidenceRecords, AcceptedContractFailuresEvenWhenSigned) {
  const auto pair = fixed_key_pair();
  struct Case {
    const char* name;
    std::function<void(AcceptedRecord&)> change;
    bool passes;
  };
  // The limits are tested on both sides. Equal phase and call limits pass at 65535, while zero
  // phases are refused. An expiry equal to the acceptance time is refused, so it has to be later.
  // The session assertion needs 64 characters, and removing one is enough to fail.
  const std::vector<Case> cases = {
      {"no successful phases", [](AcceptedRecord& r) { r.max_successful_model_phases = 0; }, false},
      {"phases above calls",
       [](AcceptedRecord& r) {
         // Both limits are set so that the case depends only on their relation: 3 phases cannot
         // fit into 2 calls.
         r.max_successful_model_phases = 3;
         r.max_model_calls = 2;
       },
       false},
      {"both limits at the top", [](AcceptedRecord& r) { r.max_successful_model_phases = r.max_model_calls = 65535; },
       true},
      {"expires when accepted", [](AcceptedRecord& r) { r.authority_expires_at_ms = r.accepted_at_ms; }, false},
      {"other release", [](AcceptedRecord& r) { r.app_version = "0.2.75"; }, false},
      {"schema 2", [](AcceptedRecord& r) { r.schema_version = 2; }, false},
      {"empty tenant", [](AcceptedRecord& r) { r.tenant_id.clear(); }, false},
      {"empty actor", [](AcceptedRecord& r) { r.actor_id.clear(); }, false},
      {"short assertion", [](AcceptedRecord& r) { r.session_assertion_sha256.pop_back(); }, false},
      {"assertion characters unchecked", [](AcceptedRecord& r) { r.session_assertion_sha256 = std::string(64, '!'); },
       true},
  };
  for (const auto& c : cases) {
    // Each case starts from a new sample, so changes do not add up from one case to the next.
    AcceptedRecord r = sample_accepted(pair);
    c.change(r);
    sign_record(r, pair, accepted_signing_payload);
    auto verified = verify_accepted_record(r, public_key_text(pair));
    EXPECT_EQ(verified.has_value(), c.passes) << c.name;
    // The check above does not stop the test, so a case that wrongly verifies still gets here.
    // Asking for error() on a result that holds a value would be undefined, hence the second
    // condition.
    if (!c.passes && !verified) {
      EXPECT_EQ(verified.error().message, "accepted turn record contract is invalid") << c.name;
    }
  }
}

TEST(EvidenceRecords, TerminalContractAndIncompleteTraces) {
  const auto pair = fixed_key_pair();
  struct Case {
    const char* name;
    std::function<void(TerminalRecord&)> change;
    const char* failure;  // nullptr: verifies
  };
  const char* incomplete = "terminal turn model trace is incomplete";
  // Two failure texts are told apart: faults in the record's own fields give the contract text,
  // faults in one of its traces give the incomplete text. Some cases change the first trace and
  // others the last, so a check that looks at one end of the list would not pass.
  const std::vector<Case> cases = {
      {"other release", [](TerminalRecord& r) { r.app_version = "1.0.0"; }, "terminal turn record contract is invalid"},
      {"empty actor", [](TerminalRecord& r) { r.actor_id.clear(); }, "terminal turn record contract is invalid"},
      {"still attempted", [](TerminalRecord& r) { r.model_calls.back().outcome_status = "attempted"; }, incomplete},
      {"unlabelled", [](TerminalRecord& r) { r.model_calls.back().validation_status = "unvalidated"; }, incomplete},
      {"completed before start", [](TerminalRecord& r) { r.model_calls[0].completed_at_ms = 4; }, incomplete},
      {"short output digest", [](TerminalRecord& r) { r.model_calls[0].output_sha256 = "abc"; }, incomplete},
      {"empty role", [](TerminalRecord& r) { r.model_calls[0].role.clear(); }, incomplete},
      {"failed call",
       [](TerminalRecord& r) {
         // A finished call need not be a successful one. A timeout verifies when its validation is
         // marked not_applicable, here without an output digest.
         r.model_calls.back().outcome_status = "timeout";
         r.model_calls.back().validation_status = "not_applicable";
         r.model_calls.back().output_sha256.reset();
       },
       nullptr},
  };
  for (const auto& c : cases) {
    TerminalRecord r = sample_terminal(pair);
    c.change(r);
    sign_record(r, pair, terminal_signing_payload);
    auto verified = verify_terminal_record(r, public_key_text(pair));
    if (c.failure == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().message;
    } else {
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_EQ(verified.error().message, c.failure) << c.name;
    }
  }
}

TEST(EvidenceRecords, SignatureCheckFailureTexts) {
  const auto pair = fixed_key_pair();
  const std::string payload = "label\n{}";
  const std::string key = public_key_text(pair);
  const std::string device = device_id_of(pair);
  const std::string sig = foundation::sign_base64url(pair, std::string_view(payload));
  std::string upper_device = device;
  // The copy differs from the real device id in letter case alone, so the binding check must
  // compare exactly. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  for (auto& c : upper_device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A 32-byte text that is not a curve point, bound to its own digest.
  std::array<std::uint8_t, 32> off_curve{};
  // The search starts at 2 because 0 and 1, with the other bytes zero, both encode curve points.
  // The bound stays below 255 so that the 8-bit counter cannot wrap and loop for ever. If no value
  // fits, the assertion after the loop ends the test.
  for (std::uint8_t i = 2; i < 255; ++i) {
    off_curve[0] = i;
    if (!foundation::ed25519_key_is_curve_point(off_curve)) break;
  }
  ASSERT_FALSE(foundation::ed25519_key_is_curve_point(off_curve));
  const std::string off_key = base64::encode(std::span<const std::uint8_t>(off_curve), base64::Form::url_unpadded);
  const std::string off_device = foundation::device_id_from_public_key(off_curve);
  // The text has 31 characters, so it decodes without error to one byte less than a key needs and
  // reaches the length check.
  const std::string short_key =
      base64::encode(std::string_view("0123456789012345678901234567890"), base64::Form::url_unpadded);

  struct Case {
    std::string payload, signature, key, device;
    const char* failure;
  };
  // Each row damages one part and leaves the others intact, so the expected text shows which check
  // refused it. Padding is refused although the padded key would be ordinary base64. Cutting the
  // signature to 84 characters leaves whole groups that decode to 63 bytes, which gives the length
  // text and not the decoding text. The off-curve key has the right length and its own device id,
  // yet gets the same text as an undecodable key.
  const std::vector<Case> cases = {
      {payload, sig, key, device, nullptr},
      {payload, sig, key + "=", device, "turn evidence public key is invalid"},
      {payload, sig, "ab+c", device, "turn evidence public key is invalid"},
      {payload, sig, short_key, sha256_hex_text("0123456789012345678901234567890"),
       "turn evidence public key has the wrong length"},
      {payload, sig, key, upper_device, "turn evidence device binding conflicts"},
      {payload, sig + "=", key, device, "turn evidence signature is invalid"},
      {payload, sig.substr(0, 84), key, device, "turn evidence signature has the wrong length"},
      {payload, sig, off_key, off_device, "turn evidence public key is invalid"},
      {payload + " ", sig, key, device, "turn evidence signature verification failed"},
      {payload, foundation::sign_base64url(fixed_key_pair(9), std::string_view(payload)), key, device,
       "turn evidence signature verification failed"},
  };
  for (const auto& c : cases) {
    auto verified = verify_evidence_signature(c.payload, c.signature, c.key, c.device);
    if (c.failure == nullptr) {
      EXPECT_TRUE(verified.has_value());
    } else {
      ASSERT_FALSE(verified.has_value()) << c.failure;
      EXPECT_EQ(verified.error().message, c.failure);
    }
  }
}

TEST(EvidenceRecords, StrictReaderRefusesAndDefaults) {
  const auto pair = fixed_key_pair();
  TerminalRecord r = sample_terminal(pair);
  r.error_kind.reset();
  // The total has to be signed as 0, because a missing member reads as 0. With the sample's 2, the
  // record read from the sparse text would give another payload and fail verification.
  r.model_calls_total = 0;
  sign_record(r, pair, terminal_signing_payload);
  std::string file = *serialize_terminal_record(r);
  // The text is taken by value, so the original file stays whole for the cases below. If the
  // member is not found, erase throws std::out_of_range after the failed check.
  auto erase = [](std::string text, const std::string& member) {
    const auto at = text.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    return text.erase(at, member.size());
  };
  // Optional members absent, modelCallsTotal absent: they read as absent and 0, and verify.
  std::string sparse =
      erase(erase(erase(file, R"("errorKind":null,)"), R"("responseSha256":null,)"), R"("modelCallsTotal":0,)");
  auto parsed = parse_terminal_record(sparse);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_FALSE(parsed->error_kind.has_value());
  EXPECT_EQ(parsed->model_calls_total, 0U);
  EXPECT_TRUE(verify_terminal_record(*parsed, public_key_text(pair)).has_value());

  struct Case {
    std::string bytes;
    const char* contains;
  };
  // Only the first match is changed, which for trace members means the first trace. A text that is
  // not found makes replace throw, so a case cannot run on an unedited file unnoticed.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // The phase count 65536 is one above the highest value the contract test accepts. The number 1
  // is not taken for a boolean, and unknown members are refused inside a trace as well as at the
  // top level.
  const std::vector<Case> cases = {
      {replace(file, R"({"schemaVersion")", R"({"extra":1,"schemaVersion")"), "unknown field `extra`"},
      {replace(file, R"({"schemaVersion":1)", R"({"schemaVersion":1,"schemaVersion":1)"), "duplicate field"},
      {erase(file, R"("toolCallsExecuted":1,)"), "missing field `toolCallsExecuted`"},
      {replace(file, R"("successfulModelPhases":2)", R"("successfulModelPhases":65536)"), "successfulModelPhases"},
      {replace(file, R"("toolCallsExecuted":1)", R"("toolCallsExecuted":-1)"), "toolCallsExecuted"},
      {replace(file, R"("status":"failed")", R"("status":"lost")"), "unknown variant `lost`"},
      {replace(file, R"("providerReported":true)", R"("providerReported":1)"), "providerReported"},
      {replace(file, R"("phase":"plan")", R"("phase":"plan","x":0)"), "unknown field `x`"},
      {file + "x", ""},
      {"[]", "expected an object"},
  };
  for (const auto& c : cases) {
    // The edited files keep their old signature, but nothing verifies it here; the refusal has to
    // come from parsing alone.
    auto refused = parse_terminal_record(c.bytes);
    ASSERT_FALSE(refused.has_value()) << c.contains;
    EXPECT_NE(refused.error().message.find(c.contains), std::string::npos) << refused.error().message;
  }
}

TEST(EvidenceRecords, OversizedRecordIsNotSerialised) {
  const auto pair = fixed_key_pair();
  TerminalRecord r = sample_terminal(pair);
  // 24 traces and one model name of 12000 characters push the file over its limit. The signing
  // payload must still be made, since sign_record asserts it, so the refusal under test belongs to
  // the serialiser.
  r.model_calls.assign(24, finished_trace(1));
  r.model_calls[0].provider_model = std::string(12000, 'm');
  sign_record(r, pair, terminal_signing_payload);
  auto file = serialize_terminal_record(r);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "signed turn evidence exceeded its bound");
}

TEST(EvidenceRecords, SameTerminalOutcomeIgnoresOnlyTimeTotalAndSignature) {
  const auto pair = fixed_key_pair();
  // The copies need no valid signature because the comparison takes the records as they are. Every
  // later copy starts again from this one and differs in a single point, so a failing line shows
  // which part was overlooked.
  const TerminalRecord a = sample_terminal(pair);
  TerminalRecord b = a;
  b.finalized_at_ms += 5;
  b.model_calls_total = 40;
  b.signature = "other";
  EXPECT_TRUE(same_terminal_outcome(a, b));
  TerminalRecord c = a;
  // One token in the second trace is enough to make the outcomes differ, so traces are compared by
  // content and not just by number.
  c.model_calls[1].tokens_out += 1;
  EXPECT_FALSE(same_terminal_outcome(a, c));
  TerminalRecord d = a;
  // An absent response digest and a present one count as different outcomes.
  d.response_sha256 = "";
  EXPECT_FALSE(same_terminal_outcome(a, d));
  TerminalRecord e = a;
  e.model_calls.pop_back();
  EXPECT_FALSE(same_terminal_outcome(a, e));
}

}  // namespace
}  // namespace zorvik::engine
