// The broker's canonical records and digests: golden values from an independent writer, the
// digest set's invariances, the assertion and envelope bounds, and the rotation probe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/broker/records.h"
#include "core/foundation/device_rotation.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {
using foundation::rotation_pending;
using foundation::RotationJournalView;

// Gives the bytes 1, 8, 15 and so on; with 32 bytes the last is 31 * 7 + 1 = 218, so nothing
// wraps. The Python script below builds its key by the same formula, so the two must change
// together.
foundation::SessionDigestKey test_key() {
  foundation::SessionDigestKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// The values are chosen to strain the writer: a letter outside ASCII, a control character and a
// digest in mixed case. The actor's literal is split because "\x1f1" would be read as one longer
// hex escape. The life is 300000 ms, exactly the longest that check_session_assertion accepts. The
// Python script repeats these values by hand.
foundation::AuthorityScope test_assertion() {
  return foundation::AuthorityScope{.tenant_id = "tenant-é",
                                    .actor_id =
                                        "actor\x1f"
                                        "1",
                                    .device_id = "device/1",
                                    .session_assertion_sha256 = std::string(32, 'A') + std::string(32, 'b'),
                                    .authenticated_at_ms = 1700000000000,
                                    .expires_at_ms = 1700000300000};
}

// A valid call that the tests below alter one piece at a time. Its arguments hold an escaped
// quote, a newline, a fraction, a null, a key outside ASCII and nested keys out of order, so that
// both writers must agree on escaping, number format and sorting. Session, turn and sequence are
// the ones the envelope test expects.
LocalToolInvocation test_invocation() {
  LocalToolInvocation inv;
  inv.broker_session_id = "session-1";
  inv.turn_id = "tx_42";
  inv.sequence = 3;
  inv.tool_name = "files.read";
  inv.schema_sha256 = sha256_hex_text("schema");
  inv.args =
      Json::parse(R"({"path":"~/notes \"q\".txt","limit":20,"ratio":2.5,"flags":[true,null],"é":{"b":1,"a":"\n"}})");
  inv.governance_class = ToolEffectClass::read;
  inv.required_capabilities = {"files:read", "web:read"};
  inv.approval_ref = "step-up-123";
  inv.nonce = "n-0123456789abcdef0123456789abcdef";
  inv.expires_at_ms = 1700000060000;
  return inv;
}

// The same records written and digested by Python's json, hmac and hashlib: an implementation
// that shares no code with the one under test. The order of the printed lines is the digest
// set's order.
TEST(BrokerDigests, MatchGoldenValuesOfAnIndependentWriter) {
  // The assertion is written in the field order given here and only the arguments are sorted, so
  // reordering the assertion's fields changes the session digest. The principal covers tenant,
  // actor and device but no times, so it does not change with the session's times. The envelope is
  // digested with approvalRef null, whatever the call carries. The binding alone is a plain
  // SHA-256, over the session digest, the session id and the envelope digest joined by newlines;
  // the others are HMACs under the key.
  const std::string script = R"PY(
import hashlib, hmac, json, sys
key = bytes((i * 7 + 1) % 256 for i in range(32))
def canon(v):
    return json.dumps(v, separators=(',', ':'), ensure_ascii=False).encode()
def canon_sorted(v):
    return json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode()
def keyed(b):
    return hmac.new(key, b, hashlib.sha256).hexdigest()
assertion = {"tenant_id": "tenant-\u00e9", "actor_id": "actor\u001f1", "device_id": "device/1",
             "authenticated_at_ms": 1700000000000, "expires_at_ms": 1700000300000,
             "session_assertion_sha256": "A" * 32 + "b" * 32}
args = {"path": "~/notes \"q\".txt", "limit": 20, "ratio": 2.5, "flags": [True, None],
        "\u00e9": {"b": 1, "a": "\n"}}
args_text = canon_sorted(args).decode()
envelope = ('{"contractVersion":1,"brokerSessionId":"session-1","turnId":"tx_42","sequence":3,'
            '"toolName":"files.read","schemaSha256":"' + hashlib.sha256(b"schema").hexdigest() + '",'
            '"args":' + args_text + ',"governanceClass":"read",'
            '"requiredCapabilities":["files:read","web:read"],"approvalRef":null,'
            '"nonce":"n-0123456789abcdef0123456789abcdef","expiresAtMs":1700000060000}').encode()
session = keyed(canon(assertion))
principal = keyed(canon(["tenant-\u00e9", "actor\u001f1", "device/1"]))
env = keyed(envelope)
print(session)
print(principal)
print(env)
print(keyed(canon_sorted(args)))
print(hashlib.sha256((session + "\nsession-1\n" + env).encode()).hexdigest())
print(keyed(b"step-up-123"))
)PY";
  auto python = test::run_process({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(python.exit_code, 0) << python.err;

  const std::string host = sha256_hex_text("host identity");
  auto digests = take_invocation_digests(test_key(), test_assertion(), test_invocation(), host);
  ASSERT_TRUE(digests) << digests.error().message;
  // Python's print ends each line with a newline, so the last digest needs one too. A missing
  // approval digest becomes an empty line and shows up as a mismatch.
  const std::string ours = digests->session + "\n" + digests->principal + "\n" + digests->envelope + "\n" +
                           digests->args + "\n" + digests->binding + "\n" + digests->approval.value_or("") + "\n";
  EXPECT_EQ(ours, python.out);
  // The host digest is carried through as given, not hashed again.
  EXPECT_EQ(digests->host_facts, host);
}

TEST(BrokerDigests, EnvelopeIgnoresTheApprovalReferenceAndArgumentKeyOrder) {
  const auto key = test_key();
  auto with_ref = test_invocation();
  auto without_ref = test_invocation();
  // The reference has a digest of its own, so the same call keeps its envelope and binding digests
  // when an approval is added to it later.
  without_ref.approval_ref.reset();
  const auto a = take_invocation_digests(key, test_assertion(), with_ref, "h").value();
  const auto b = take_invocation_digests(key, test_assertion(), without_ref, "h").value();
  EXPECT_EQ(a.envelope, b.envelope);
  EXPECT_EQ(a.binding, b.binding);
  EXPECT_TRUE(a.approval);
  EXPECT_FALSE(b.approval);
  // Written on its own, the envelope does carry the reference.
  EXPECT_NE(serialize_invocation_envelope(key, with_ref).value(),
            serialize_invocation_envelope(key, without_ref).value());

  auto reordered = test_invocation();
  // The same two pairs in the other order: sorting the keys makes both texts {"a":2,"b":1}.
  reordered.args = Json::parse(R"({"b":1,"a":2})");
  auto ordered = test_invocation();
  ordered.args = Json::parse(R"({"a":2,"b":1})");
  const auto r = take_invocation_digests(key, test_assertion(), reordered, "h").value();
  const auto o = take_invocation_digests(key, test_assertion(), ordered, "h").value();
  EXPECT_EQ(r.args, o.args);
  EXPECT_EQ(r.envelope, o.envelope);

  // Sorting applies to object keys only. The order of an array carries meaning, and 5 and 5.0 are
  // written differently, so each pair must give two digests.
  EXPECT_NE(canonical_digest(key, Json::parse("[1,2]")).value(), canonical_digest(key, Json::parse("[2,1]")).value());
  EXPECT_NE(canonical_digest(key, Json::parse("5")).value(), canonical_digest(key, Json::parse("5.0")).value());
  foundation::SessionDigestKey other = key;
  other[0] ^= 1;
  EXPECT_NE(canonical_digest(key, Json(1)).value(), canonical_digest(other, Json(1)).value());
}

TEST(BrokerDigests, TextThatIsNotUtf8FailsAsSerialization) {
  auto inv = test_invocation();
  // The byte 0xff cannot occur in UTF-8. The failure must come back as an error value, not as an
  // exception that escapes to the caller.
  inv.args = Json::object({{"path", "\xff"}});
  auto digests = take_invocation_digests(test_key(), test_assertion(), inv, "h");
  ASSERT_FALSE(digests);
  EXPECT_EQ(digests.error().code, "serialization_failed");
}

TEST(SessionAssertion, LivesAtMostFiveMinutesAndOnlyWhileValid) {
  const std::uint64_t t0 = 1700000000000;
  struct Case {
    const char* what;
    std::uint64_t authenticated, expires, now;
    bool ok;
  };
  // Both ends are inclusive: a life of exactly 300000 ms passes, and so does a check at the very
  // millisecond of expiry. A life of zero is refused even though now equals the expiry.
  const std::vector<Case> cases = {
      {"300000 ms life", t0, t0 + 300000, t0, true},
      {"300001 ms life", t0, t0 + 300001, t0, false},
      {"now at expiry", t0, t0 + 1000, t0 + 1000, true},
      {"expired", t0, t0 + 1000, t0 + 1001, false},
      {"authenticated in the future", t0 + 1, t0 + 1000, t0, false},
      {"empty life", t0, t0, t0, false},
  };
  for (const auto& c : cases) {
    auto a = test_assertion();
    a.authenticated_at_ms = c.authenticated;
    a.expires_at_ms = c.expires;
    auto checked = check_session_assertion(a, c.now);
    EXPECT_EQ(checked.has_value(), c.ok) << c.what;
    // Each refused case gives the same code and the same message, so the caller is not told which
    // rule failed.
    if (!checked) {
      EXPECT_EQ(checked.error().code, "authority_invalid");
      EXPECT_EQ(checked.error().message, "local tool authority is missing, stale, or malformed");
    }
  }
  const auto a = test_assertion();
  // Walks the three identifiers through member pointers, starting from a fresh valid copy each
  // time, so only the field under test can cause a refusal. Empty and 201 bytes are refused, 200
  // is accepted.
  for (auto field : {&foundation::AuthorityScope::tenant_id, &foundation::AuthorityScope::actor_id,
                     &foundation::AuthorityScope::device_id}) {
    auto bad = a;
    bad.*field = "";
    EXPECT_FALSE(check_session_assertion(bad, a.authenticated_at_ms));
    bad.*field = std::string(201, 't');
    EXPECT_FALSE(check_session_assertion(bad, a.authenticated_at_ms));
    bad.*field = std::string(200, 't');
    EXPECT_TRUE(check_session_assertion(bad, a.authenticated_at_ms));
  }
  auto short_digest = a;
  // One character short, 63 instead of 64. The full digest passed above although it mixes upper
  // and lower case.
  short_digest.session_assertion_sha256.pop_back();
  EXPECT_FALSE(check_session_assertion(short_digest, a.authenticated_at_ms));
}

TEST(InvocationEnvelope, BoundsNameTheirSubCode) {
  const std::uint64_t now = 1700000000000;
  struct Case {
    const char* what;
    std::function<void(LocalToolInvocation&)> change;
    std::string code;  // empty: accepted
  };
  // Each case makes one change to a valid envelope, so the code it gets belongs to that change. A
  // wrong version and a foreign session or turn have codes of their own; the other refusals share
  // invalid_envelope. The expiry may lie up to 300000 ms ahead, and one millisecond more is
  // refused.
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, ""},
      {"nonce of 32 letters", [](auto& i) { i.nonce = std::string(32, 'x'); }, ""},
      {"expires in exactly five minutes", [now](auto& i) { i.expires_at_ms = now + 300000; }, ""},
      {"contract version 2", [](auto& i) { i.contract_version = 2; }, "contract_version_mismatch"},
      {"foreign session", [](auto& i) { i.broker_session_id = "session-2"; }, "scope_mismatch"},
      {"foreign turn", [](auto& i) { i.turn_id = "tx_43"; }, "scope_mismatch"},
      {"nonce of 31 characters", [](auto& i) { i.nonce = std::string(31, 'x'); }, "invalid_envelope"},
      {"nonce holding +", [](auto& i) { i.nonce = std::string(31, 'x') + "+"; }, "invalid_envelope"},
      {"expired one millisecond ago", [now](auto& i) { i.expires_at_ms = now - 1; }, "invalid_envelope"},
      {"expires too far ahead", [now](auto& i) { i.expires_at_ms = now + 300001; }, "invalid_envelope"},
      {"out of sequence", [](auto& i) { i.sequence = 4; }, "invalid_envelope"},
      {"17 capabilities", [](auto& i) { i.required_capabilities.assign(17, "files:read"); }, "invalid_envelope"},
      {"empty capability", [](auto& i) { i.required_capabilities = {""}; }, "invalid_envelope"},
      {"tool name of 129 bytes", [](auto& i) { i.tool_name = std::string(129, 'a'); }, "invalid_envelope"},
      {"upper-case schema digest",
       [](auto& i) {
         // std::toupper is undefined for negative values other than EOF, and a plain char may be
         // negative, hence the cast to unsigned char first.
         for (auto& c : i.schema_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "invalid_envelope"},
  };
  for (const auto& c : cases) {
    auto inv = test_invocation();
    // Set before the change is applied, so that the expiry cases can overwrite it.
    inv.expires_at_ms = now + 60000;
    c.change(inv);
    auto checked = check_invocation_envelope(inv, "session-1", "tx_42", 3, now);
    if (c.code.empty()) {
      EXPECT_TRUE(checked) << c.what;
    } else {
      // Stops the test here if the envelope was accepted, because there would be no error to read
      // on the next line.
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().code, c.code) << c.what;
    }
  }
  // Near the end of time the upper bound saturates instead of wrapping.
  auto late = test_invocation();
  // With now ten below the maximum, now + 300000 would wrap round to 299989. The expiry would then
  // look far too late, and a valid call would be refused.
  late.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(check_invocation_envelope(late, "session-1", "tx_42", 3, late.expires_at_ms - 10));
}

TEST(RotationPending, OnlyACommittedOrAbsentJournalLetsCallsThrough) {
  // Wraps a ready result in a callable, the form in which rotation_pending takes its journal
  // reader, so these cases need no files.
  const auto journal = [](Result<std::optional<RotationJournalView>> r) { return [r] { return r; }; };
  EXPECT_FALSE(rotation_pending(journal(std::optional<RotationJournalView>())));
  EXPECT_FALSE(rotation_pending(journal(std::optional(RotationJournalView{"committed", "d"}))));
  EXPECT_TRUE(rotation_pending(journal(std::optional(RotationJournalView{"identity_staged", "d"}))));
  // A journal that cannot be read counts as pending: an error blocks calls instead of passing for
  // an absent journal.
  EXPECT_TRUE(rotation_pending(journal(fail(Error{"rotation_tampered", "integrity check failed"}))));
}

TEST(RotationPending, AJournalOnDiskThatCannotBeVerifiedBlocks) {
  test::TempDir home;
  // Points the lookup at an empty temporary folder, so a journal in the real home folder cannot
  // affect the result.
  test::ScopedEnv set_home("HOME", home.path().string());
  EXPECT_FALSE(rotation_pending());
  const auto folder = home.path() / ".zorvik-studio" / "security-rotation";
  std::filesystem::create_directories(folder);
  // The folder alone does not block; it takes a journal or its backup inside it.
  EXPECT_FALSE(rotation_pending());
  for (const char* name : {"device-rotation-journal-v1.json", "device-rotation-journal-v1.json.backup"}) {
    // The temporary stream is closed at the end of this statement, so the contents are written out
    // before the check. The file is removed again after it, so that the journal and the backup are
    // each tested alone.
    std::ofstream(folder / name) << "{}";
    EXPECT_TRUE(rotation_pending()) << name;
    std::filesystem::remove(folder / name);
  }
  test::ScopedEnv no_home("HOME", std::nullopt);
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  // With neither variable set there is no home folder to look in, and that blocks too, although no
  // journal was found.
  EXPECT_TRUE(rotation_pending());
}

}  // namespace
}  // namespace zorvik::broker
