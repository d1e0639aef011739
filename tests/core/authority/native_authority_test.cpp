// The native authority against a loopback HTTPS web API with a CA made here: the issued
// assertion, every refusal with its code, message and denied audit line, the body bound applied
// before the status, no redirect followed, and the process's slot: the store read only to fill
// it, emptied by the rotation and by a save or sign-out through the program.
#include "core/authority/native_authority.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/crypto.h"
#include "base/json.h"
#include "base/version.h"
#include "core/authority/mandate_home.h"
#include "core/foundation/audit.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
#include "core/ledger/audit_record.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::authority {
namespace {

namespace fs = std::filesystem;

// The tests that expect an issued authority need this to equal the tenantId in Reply's default
// body byte for byte, since a difference in case alone is answered with tenant_mismatch.
const std::string kTenantId(kTenant);
// The token is 29 characters long, inside the 16 to 1024 that check_bearer_shape accepts. The
// preimage test spells that length as the byte 0x1d, so a token of another length needs that byte
// changed too.
const std::string kBearer = "bearer-token-0123456789abcdef";

// The web API's answer to each request, chosen by the test.
struct Reply {
  int status = 200;
  // Together with status 200 this body gets an authority issued, so a test without special needs
  // sets no reply, and answer(Reply{}) returns to it after a refusal.
  std::string body = R"({"tenantId":"tenant-7f3a","tier":"pro","last5Charges":[]})";
  std::vector<std::string> headers;
  bool cut_short = false;  // the connection closes half-way through the announced body
};

// Runs acquisitions against a loopback HTTPS server whose answer the test picks with answer(). The
// members build on one another in declaration order: the server's handler uses reply and
// reply_mutex, trust takes its CA from server, and SetUp fills api_env with the server's URL. C++
// destroys them in reverse, so the server is gone before the reply and mutex its handler reads.
class NativeAuthorityTest : public MandateHome {
 protected:
  Reply reply;
  std::mutex reply_mutex;
  test::LoopbackTlsServer server{[this](test::ServerExchange& exchange) {
    Reply r;
    {
      // The reply is copied under the lock and sent after the lock is released, so a request works
      // from one whole Reply and a call of answer() does not wait for a transfer.
      std::lock_guard lock(reply_mutex);
      r = reply;
    }
    // The head announces twice the bytes that follow. For the 26-byte body
    // {"tenantId":"tenant-7f3a"} it promises 52, sends 26 and returns, so the client is left with
    // an unfinished read.
    if (r.cut_short) {
      std::vector<std::string> headers = r.headers;
      headers.push_back("Content-Length: " + std::to_string(r.body.size() * 2));
      exchange.send_head(r.status, "application/json", false, headers);
      exchange.send_raw(r.body);
      return;
    }
    exchange.send_whole(r.status, "application/json", r.body, r.headers);
  }};
  test::TrustedCa trust{server.ca_pem()};
  // Optional because the URL is set only after the base SetUp has succeeded. Tests that need
  // another URL, or none, put a ScopedEnv of their own over it inside a block.
  std::optional<test::ScopedEnv> api_env;

  void SetUp() override {
    MandateHome::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    api_env.emplace("ZORVIK_WEB_API_URL", server.url("/"));
  }
  // The reply stays in force for all later requests until the next call, so a test that set a
  // refusal must set a good reply again before it expects an authority.
  void answer(Reply r) {
    std::lock_guard lock(reply_mutex);
    reply = std::move(r);
  }
  // Goes through the program's own save, which also empties the process's slot;
  // write_os_credential, used directly in some tests, changes the store and leaves the slot as it
  // was. ASSERT_TRUE returns only from this helper, not from the calling test.
  void save(const std::string& tenant, const std::string& bearer) {
    ASSERT_TRUE(foundation::save_account_credential(tenant, bearer).has_value());
  }
  // Performs one full acquisition, with its web request and audit line where it gets that far, and
  // drops any authority it yields. Success comes back as the made-up code "issued", so a test can
  // compare one string for either outcome.
  Error refusal() {
    auto acquired = acquire_native_authority();
    if (acquired) return Error{"issued", ""};
    return acquired.error();
  }
  // A refusal's code and message, whatever it tells the owner.
  static std::pair<std::string, std::string> said(const Error& e) { return {e.code, e.message}; }
  // Why the owner is told it failed: the cause the refusal carries, "" for none.
  static std::string cause_of(const Error& e) {
    // A refusal without details, or with details that lack accountCause, gives "". Where a cause
    // is present, a text for the owner must come with it.
    if (!e.details || !e.details->contains("accountCause")) return "";
    EXPECT_TRUE((*e.details)["ownerText"].is_string());
    return (*e.details)["accountCause"].get<std::string>();
  }
  // The last audit line is the denial of `code`.
  void expect_denied_event(const std::string& code) {
    const auto lines = audit_lines();
    // Stops here on an empty log, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    const Json& last = lines.back();
    EXPECT_EQ(last["kind"], "agent.agent_session_authority.denied");
    EXPECT_EQ(last["severity"], "warning");
    EXPECT_EQ(last["summary"], "Denied AgentSession inference authority");
    EXPECT_EQ(last["surface"], "agent_session_authority");
    // The whole object is compared, so an added field, such as the tenant or the token, would fail
    // the test as surely as a wrong code.
    EXPECT_EQ(last["details"], (Json{{"errorKind", code}, {"purpose", "model:infer"}}));
  }
};

TEST_F(NativeAuthorityTest, AnAcceptedBearerIssuesADeviceBoundAssertionAndAuditsIt) {
  save(kTenantId, kBearer);
  // A fixed clock makes both times exact: authenticated at 1'800'000'000'000 ms and expiring
  // 300'000 ms, or five minutes, later.
  test_seams::set_native_authority_clock([] { return std::uint64_t{1'800'000'000'000}; });
  auto authority = acquire_native_authority();
  ASSERT_TRUE(authority.has_value()) << authority.error().code << ": " << authority.error().message;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/zorvik/billing/status");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kBearer);
  EXPECT_EQ(requests[0].header("user-agent"), "Quillmere-Studio-Authority/" + std::string(kAppVersion));
  EXPECT_TRUE(requests[0].body.empty());

  const auto& a = authority->assertion;
  EXPECT_EQ(a.tenant_id, kTenantId);
  EXPECT_EQ(a.device_id, identity.device_id);
  EXPECT_EQ(a.actor_id, "desktop-device:" + identity.device_id);
  EXPECT_EQ(a.authenticated_at_ms, 1'800'000'000'000u);
  EXPECT_EQ(a.expires_at_ms, 1'800'000'300'000u);
  EXPECT_EQ(authority->bearer.view(), kBearer);
  // The digest key comes from the device's key seed and the tenant, so the same token on another
  // device or for another tenant gives a different session digest.
  EXPECT_EQ(authority->sessionDigestKey, foundation::ledger_privacy_hmac(identity.key_pair.seed, kTenantId));
  // The digest binds the exact token the service accepted.
  const std::string preimage = session_assertion_preimage(a, kBearer);
  // Fields in the preimage follow an eight-byte big-endian length; the first one here is 0x2a, or
  // 42, bytes long. The explicit count of 8 is needed because the literal begins with a NUL, where
  // a plain C string would end.
  EXPECT_EQ(preimage.substr(0, 8), std::string("\0\0\0\0\0\0\0\x2a", 8));
  // The token is the last field, behind its own length of 0x1d, or 29.
  EXPECT_TRUE(preimage.ends_with(std::string("\0\0\0\0\0\0\0\x1d", 8) + kBearer));
  // The time goes in as decimal text, 13 digits behind the length 0x0d, not as a binary number.
  EXPECT_NE(preimage.find(std::string("\0\0\0\0\0\0\0\x0d", 8) + "1800000000000"), std::string::npos);
  EXPECT_EQ(a.session_assertion_sha256, foundation::keyed_digest_hex(authority->sessionDigestKey, preimage));
  // One character more in the token must change the digest; otherwise the assertion would not be
  // tied to the token.
  EXPECT_NE(a.session_assertion_sha256,
            foundation::keyed_digest_hex(authority->sessionDigestKey, session_assertion_preimage(a, kBearer + "x")));

  const auto lines = audit_lines();
  // The single line belongs to the acquisition, which also shows that saving the credential wrote
  // no audit line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "agent.agent_session_authority.issued");
  EXPECT_EQ(lines[0]["severity"], "info");
  EXPECT_EQ(lines[0]["tenantId"], kTenantId);
  // The device id appears in the log only as its SHA-256. Comparing the dumped text also checks
  // how the values are written out, not just that they are equal.
  EXPECT_EQ(lines[0]["details"].dump(), Json({{"actorKind", "desktop_device"},
                                              {"capabilities", {"model:infer"}},
                                              {"deviceIdSha256", sha256_hex_text(identity.device_id)},
                                              {"expiresAtMs", 1'800'000'300'000u},
                                              {"purpose", "model:infer"}})
                                            .dump());
}

TEST_F(NativeAuthorityTest, EveryRefusalOfTheWebApiIsDeniedWithItsCodeAndMessage) {
  save(kTenantId, kBearer);
  const std::string padded = R"({"tenantId":"tenant-7f3a"})";
  struct Case {
    const char* name;
    Reply reply;
    Error expected;
    // Left empty where the refusal carries no accountCause, as with the oversized bodies and the
    // tenant problems below.
    std::string cause = "";
  };
  // 401 and 403 count as a refused token, the other statuses as a failed service. The padded body
  // is 26 bytes, so 65511 spaces bring it to 65537, one over the bound; spaces after the object
  // are valid JSON, which leaves size as the only thing wrong. The 500 with 70000 bytes must
  // report the size and not the status. The redirect points back at this server, so following it
  // would show up in the request count.
  const std::vector<Case> cases = {
      {"unauthorized",
       {401, "{}", {}},
       {"authority_rejected", "control-plane bearer validation returned HTTP 401"},
       "token_refused"},
      {"forbidden",
       {403, "{}", {}},
       {"authority_rejected", "control-plane bearer validation returned HTTP 403"},
       "token_refused"},
      {"service error",
       {503, "{}", {}},
       {"authority_rejected", "control-plane bearer validation returned HTTP 503"},
       "service_failed"},
      {"redirect",
       {302, "", {"Location: " + server.url("/api/zorvik/billing/status")}},
       {"authority_rejected", "control-plane bearer validation returned HTTP 302"},
       "service_failed"},
      {"body one byte over the bound",
       {200, padded + std::string(65536 - padded.size() + 1, ' '), {}},
       {"authority_rejected", "control-plane validation response exceeds the size limit"}},
      {"bound applies before the status",
       {500, std::string(70000, 'x'), {}},
       {"authority_rejected", "control-plane validation response exceeds the size limit"}},
      {"tenant null",
       {200, R"({"tenantId":null})", {}},
       {"authority_rejected", "control plane omitted tenant identity"}},
      {"tenant absent",
       {200, R"({"tier":"pro"})", {}},
       {"authority_rejected", "control plane omitted tenant identity"}},
      {"tenant empty",
       {200, R"({"tenantId":""})", {}},
       {"authority_rejected", "control plane omitted tenant identity"}},
      {"tenant differs in case",
       {200, R"({"tenantId":"Tenant-7f3a"})", {}},
       {"tenant_mismatch", "secure credential and control-plane tenant differ"}},
      {"tenant with a trailing space",
       {200, R"({"tenantId":"tenant-7f3a "})", {}},
       {"tenant_mismatch", "secure credential and control-plane tenant differ"}},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    const Error e = refusal();
    EXPECT_EQ(e.code, c.expected.code) << c.name;
    EXPECT_EQ(e.message, c.expected.message) << c.name;
    EXPECT_EQ(cause_of(e), c.cause) << c.name;
    expect_denied_event(c.expected.code);
  }
  // A redirect is the final answer: nothing follows it.
  EXPECT_EQ(server.requests().size(), cases.size());

  // Readable bodies that are not an account status record.
  for (const std::string& body :
       {std::string("not json"), std::string(R"({"tenantId":7})"), std::string(R"({"tenantId":"tenant-7f3a"} x)")}) {
    answer({200, body, {}});
    const Error e = refusal();
    EXPECT_EQ(e.code, "authority_rejected") << body;
    // Only the fixed start of the message is checked, because the rest depends on how the
    // particular body fails to parse. The three bodies are no JSON at all, a tenantId of the wrong
    // type, and a valid object followed by stray text.
    EXPECT_TRUE(e.message.starts_with("parse control-plane validation response: ")) << e.message;
  }

  // A body that breaks off is a failed read, whatever its status.
  answer({200, R"({"tenantId":"tenant-7f3a"})", {}, true});
  const Error cut = refusal();
  EXPECT_EQ(cut.code, "authority_unavailable");
  EXPECT_TRUE(cut.message.starts_with("read control-plane validation response: ")) << cut.message;
  EXPECT_EQ(cause_of(cut), "unreachable");

  // Exactly at the bound is accepted.
  answer({200, padded + std::string(65536 - padded.size(), ' '), {}});
  // The body is 26 bytes plus 65510 spaces, 65536 in all, so the bound itself still passes and the
  // next byte does not.
  EXPECT_EQ(refusal().code, "issued");
}

TEST_F(NativeAuthorityTest, LocalRefusalsSendNothingAndAreDenied) {
  // Nothing stored.
  const Error none = refusal();
  EXPECT_EQ(none.code, "credential_unavailable");
  EXPECT_EQ(none.message, "native and wizard authority credentials are missing");
  EXPECT_EQ(cause_of(none), "not_signed_in");
  expect_denied_event("credential_unavailable");

  // A stored entry that is not a valid credential by either reading.
  ASSERT_TRUE(foundation::write_os_credential(foundation::bearer_target(), " ", kBearer, false).has_value());
  // The entry above went straight into the store with a blank tenant, past the program's own save.
  // Both readings reject it, and the message names the second one.
  EXPECT_EQ(refusal(), Error({"credential_unavailable", "wizard authority credential invalid: credential_invalid"}));
  expect_denied_event("credential_unavailable");

  // With a valid credential stored, the refusals below can only come from the condition each block
  // sets up.
  save(kTenantId, kBearer);
  {
    test::ScopedEnv unset("ZORVIK_WEB_API_URL", std::nullopt);
    const Error e = refusal();
    EXPECT_EQ(e.code, "authority_unavailable");
    EXPECT_TRUE(e.message.starts_with("build fixed-origin TLS client: ")) << e.message;
    EXPECT_EQ(cause_of(e), "not_configured");
    expect_denied_event("authority_unavailable");
  }
  {
    // The port is the running server's, yet the plain http scheme is refused as a configuration
    // fault before anything is sent.
    test::ScopedEnv plain("ZORVIK_WEB_API_URL", "http://127.0.0.1:" + std::to_string(server.port()));
    const Error e = refusal();
    EXPECT_EQ(e.code, "authority_unavailable");
    EXPECT_EQ(cause_of(e), "not_configured");
  }
  {
    // A rotation journal that is open refuses device authority.
    fs::create_directories(data() / "security-rotation");
    // The temporary stream closes at the end of this statement, so the journal is on disk before
    // the acquisition looks for it. Its content need not be a real journal, as "{}" is enough to
    // refuse.
    std::ofstream(data() / "security-rotation" / "device-rotation-journal-v1.json") << "{}";
    EXPECT_EQ(refusal(),
              Error({"security_rotation_required", "device authority is disabled while security rotation is pending"}));
    expect_denied_event("security_rotation_required");
    // Without this the pending rotation would also refuse the last block, which has to get as far
    // as the connection.
    fs::remove_all(data() / "security-rotation");
  }
  // Covers all the refusals above at once: none of them reached the web API.
  EXPECT_TRUE(server.requests().empty());

  // Nobody listens.
  {
    int port = 0;
    {
      // A server is started only to learn a port and is destroyed at the end of the block, so the
      // port was free a moment ago and a connection to it should be refused.
      test::LoopbackTlsServer closed([](test::ServerExchange&) {});
      port = closed.port();
    }
    test::ScopedEnv gone("ZORVIK_WEB_API_URL", "https://127.0.0.1:" + std::to_string(port));
    const Error e = refusal();
    EXPECT_EQ(e.code, "authority_unavailable");
    EXPECT_TRUE(e.message.starts_with("control-plane validation request failed: ")) << e.message;
    EXPECT_EQ(cause_of(e), "unreachable");
  }
}

TEST_F(NativeAuthorityTest, AnUnreadableDeviceIdentityIsDenied) {
  save(kTenantId, kBearer);
  fs::remove(data() / std::string(foundation::kIdentityFileName));
  // A directory in the file's place makes the load fail without relying on file permissions, which
  // a test run as root would pass through.
  fs::create_directories(data() / std::string(foundation::kIdentityFileName));
  const Error e = refusal();
  EXPECT_EQ(e.code, "device_identity_unavailable");
  EXPECT_TRUE(e.message.starts_with("strict device identity load failed: ")) << e.message;
  expect_denied_event("device_identity_unavailable");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NativeAuthorityTest, AnUnrecordedDecisionIsNoAuthority) {
  save(kTenantId, kBearer);
  break_audit_log();
  const Error e = refusal();
  EXPECT_EQ(e.code, "authority_audit_unavailable");
  EXPECT_TRUE(e.message.starts_with("persist authority decision audit: ")) << e.message;
  // The web API was asked and its default reply accepts the token, so the refusal comes solely
  // from the audit line that could not be written. An authority is handed out only once its
  // decision is recorded.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(NativeAuthorityTest, AFailedTaskIsRefusedWithoutADecisionEvent) {
  save(kTenantId, kBearer);
  test_seams::set_native_authority_task_fault(true);
  EXPECT_EQ(refusal(), Error({"authority_unavailable", "native authority task failed"}));
  // The fault is process-wide state, so it is taken back before the test ends and later tests do
  // not inherit it.
  test_seams::set_native_authority_task_fault(false);
  EXPECT_TRUE(audit_lines().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NativeAuthorityTest, TheSlotIsReadWhileItHoldsACredentialAndTheStoreOnlyToFillIt) {
  // The counter runs for the life of the process, so the test compares differences from at_start
  // and not absolute values.
  const auto store_reads = [] { return foundation::credential_store_reads(foundation::bearer_target()); };
  // The audit log's own lookup of a tenant, which it keeps for the process, is kept out of the
  // count: only the acquisitions' reads are counted.
  const test::NoSavedTenant no_audit_lookup;
  save(kTenantId, kBearer);
  // Taken after save, so that reads made while saving do not count.
  const std::uint64_t at_start = store_reads();
  ASSERT_EQ(refusal().code, "issued");
  ASSERT_EQ(refusal().code, "issued");
  EXPECT_EQ(store_reads() - at_start, 1u) << "two acquisitions, one read to fill the slot";
  // The audit log's tenant comes from the same slot.
  auto held = foundation::audit_active_tenant();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->bearer.view(), kBearer);

  // Changed and then removed behind the program's back: the slot's credential stays in use, and
  // the web API is still asked about it every time.
  const std::string replaced = "replaced-token-fedcba9876543210";
  // Writing to the store directly does not tell the slot, unlike save further down, which empties
  // it.
  ASSERT_TRUE(foundation::write_os_credential(foundation::bearer_target(), kTenantId, replaced, false).has_value());
  auto kept = acquire_native_authority();
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->bearer.view(), kBearer);
  ASSERT_TRUE(foundation::delete_os_credential(foundation::bearer_target()).has_value());
  EXPECT_EQ(refusal().code, "issued");
  // A token the web API no longer accepts is refused, and stays in the slot.
  answer({401, R"({"error":"unauthorized"})", {}});
  EXPECT_EQ(said(refusal()), (std::pair<std::string, std::string>{
                                 "authority_rejected", "control-plane bearer validation returned HTTP 401"}));
  expect_denied_event("authority_rejected");
  EXPECT_TRUE(foundation::audit_active_tenant().has_value());
  answer(Reply{});
  auto requests = server.requests();
  // Two plain acquisitions, one after the token was replaced, one after it was deleted, and the
  // one refused with 401 make five, all with the token first read.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer " + kBearer);
  EXPECT_EQ(store_reads() - at_start, 1u);

  // The rotation empties the slot: the next acquisition reads the store again, which now holds
  // nothing, and asks the web API nothing.
  clear_native_credential();
  EXPECT_EQ(said(refusal()), (std::pair<std::string, std::string>{
                                 "credential_unavailable", "native and wizard authority credentials are missing"}));
  // The first read filled the slot at the start, the second followed the clearing.
  EXPECT_EQ(store_reads() - at_start, 2u);
  EXPECT_EQ(server.requests().size(), 5u);

  // A credential saved through the program replaces the held one at the next acquisition; a
  // sign-out through the program ends it at once.
  save(kTenantId, kBearer);
  ASSERT_EQ(refusal().code, "issued");
  save(kTenantId, replaced);
  // Saving empties the slot and does not put the new token in it; the next acquisition reads that
  // from the store.
  EXPECT_FALSE(foundation::audit_active_tenant().has_value());
  auto renewed = acquire_native_authority();
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message;
  EXPECT_EQ(renewed->bearer.view(), replaced);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer " + replaced);
  ASSERT_TRUE(foundation::delete_account_credential().has_value());
  EXPECT_FALSE(foundation::audit_active_tenant().has_value());
  EXPECT_EQ(refusal().code, "credential_unavailable");
  // The five from before, one for the credential saved again and one for its replacement. The
  // acquisition after the sign-out sends nothing.
  EXPECT_EQ(server.requests().size(), 7u);
}

TEST_F(NativeAuthorityTest, ACredentialFoundByTheLenientReadingFillsTheSlotBeforeTheWebApiAnswers) {
  // A token that is not UTF-8 fails the strict reading; the lenient one replaces the bad byte.
  ASSERT_TRUE(foundation::write_os_credential(foundation::bearer_target(), kTenantId,
                                              "bearer-token-\xff"
                                              "0123456789abcdef",
                                              false));
  // The bad byte becomes U+FFFD, three bytes in UTF-8. The literal is broken after the escape
  // because a hex escape takes in all hex digits that follow it, here the 0123 of the token.
  const std::string lenient =
      "bearer-token-\xef\xbf\xbd"
      "0123456789abcdef";
  answer({503, "{}", {}});
  EXPECT_EQ(said(refusal()), (std::pair<std::string, std::string>{
                                 "authority_rejected", "control-plane bearer validation returned HTTP 503"}));
  auto held = foundation::audit_active_tenant();
  // The 503 refused the authority, but the credential was put in the slot before the request, so
  // it is held all the same.
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->tenant, kTenantId);
  EXPECT_EQ(held->bearer.view(), lenient);
  answer(Reply{});
  const std::uint64_t before = foundation::credential_store_reads(foundation::bearer_target());
  EXPECT_EQ(refusal().code, "issued");
  EXPECT_EQ(foundation::credential_store_reads(foundation::bearer_target()), before);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer " + lenient);
}

TEST_F(NativeAuthorityTest, AClockNearTheEndSaturatesTheExpiry) {
  save(kTenantId, kBearer);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 1000 ms below the maximum leaves no room for the 300'000 ms lifetime. Plain addition would
  // wrap round to 298'999, an expiry long past; the sum is held at the maximum instead.
  test_seams::set_native_authority_clock([] { return kMax - 1000; });
  auto authority = acquire_native_authority();
  ASSERT_TRUE(authority.has_value()) << authority.error().message;
  EXPECT_EQ(authority->assertion.expires_at_ms, kMax);
}

TEST(BearerShape, LengthAndWhiteSpaceBound) {
  EXPECT_TRUE(check_bearer_shape(std::string(16, 'a')).has_value());
  EXPECT_TRUE(check_bearer_shape(std::string(1024, 'a')).has_value());
  // The first two values miss the bounds by one character. The others have a length in range and
  // fail only for their white space, which includes the no-break space U+00A0 and the line
  // separator U+2028, not just ASCII.
  for (const std::string& bad : {std::string(15, 'a'), std::string(1025, 'a'), std::string(20, 'a') + " ",
                                 std::string(20, 'a') + "\u00a0b", std::string(20, 'a') + "\u2028"})
    EXPECT_EQ(check_bearer_shape(bad).error(),
              tool_error_new("credential_invalid", "desktop tenant bearer has an invalid shape"));
}

}  // namespace
}  // namespace zorvik::authority
