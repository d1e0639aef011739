// Request grants: the shared field rules at their bounds, minting and verifying against the live
// standing grant with an independent signature check, and the owner bindings of the channels.
#include "core/authority/request_grant.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.h"
#include "core/authority/grant_home.h"
#include "core/authority/standing_grant_load.h"

namespace zorvik::authority {
namespace {

namespace fs = std::filesystem;

// The fixture's issue() and use() both draw on these four values, so an unmodified use matches an
// unmodified grant. A mismatch test replaces one of them and leaves the rest equal.
const std::string kOwner = "desktop:owner-1";
const std::string kBinding = "binding-gen-00000001";
const std::string kTurn = "turn-42";
// The digest is computed from a sample message, so it already has the lowercase 64-digit form that
// validate_source_message_digest asks for. The message text itself is not put into the request.
const std::string kDigest = sha256_hex_text("send the report to ana@example.com");

// Builds a whole Error, so an EXPECT_EQ against it pins the message as well as the code.
// Assertions that read .code leave the wording free.
Error e(std::string_view code, const char* message) { return tool_error_new(code, message); }

// The bounds are tested as neighbouring pairs, the last accepted value beside the first refused
// one, so a limit that moves by one in either direction fails here.
TEST(RequestGrantRules, FieldsAtTheirBounds) {
  EXPECT_FALSE(validate_binding_generation(std::string(15, 'a')).has_value());
  EXPECT_TRUE(validate_binding_generation(std::string(16, 'a')).has_value());
  // Sixteen letters and a dot make 17 characters, which is long enough, so it is the final dot
  // that is refused and not the length.
  EXPECT_EQ(validate_binding_generation("abcdefghijklmnop.").error(),
            e("request_binding_invalid", "binding generation has an invalid shape"));
  EXPECT_TRUE(validate_request_context(std::string(160, 't'), "turn").has_value());
  // The second argument does not change the rule, it names the id in the message: "turn" gives
  // "turn id has an invalid shape" and "job" gives "job id has an invalid shape".
  EXPECT_EQ(validate_request_context(std::string(161, 't'), "turn").error(),
            e("request_context_invalid", "turn id has an invalid shape"));
  EXPECT_EQ(validate_request_context("turn ", "job").error(),
            e("request_context_invalid", "job id has an invalid shape"));
  EXPECT_FALSE(validate_request_context("tu\trn", "turn").has_value());
  // The length of 64 is right and A is a hex digit, so the case of the letters is the one thing
  // wrong with this digest.
  EXPECT_EQ(validate_source_message_digest(std::string(64, 'A')).error(),
            e("request_digest_invalid", "source message digest must be lowercase SHA-256 hex"));

  // The arguments are issue time, expiry, use limit, whether it is a job grant, and the current
  // time, all times in milliseconds. With t = 1000 an ordinary grant may expire at 301000 but not
  // at 301001.
  const std::uint64_t t = 1000;
  EXPECT_TRUE(validate_request_lifetime(t, t + 300000, 1, false, t).has_value());
  EXPECT_EQ(validate_request_lifetime(t, t + 300001, 1, false, t).error(),
            e("request_lifetime_invalid", "request grant lifetime must be positive and no longer than five minutes"));
  // The job flag moves the ceiling from 300000 ms to 14400000 ms, which is 4 * 60 * 60 * 1000. The
  // next check compares the message too, because both ceilings share one error code.
  EXPECT_TRUE(validate_request_lifetime(t, t + 14400000, 1, true, t).has_value());
  EXPECT_EQ(validate_request_lifetime(t, t + 14400001, 1, true, t).error().message,
            "job request grant lifetime must be positive and no longer than four hours");
  // With expiry equal to both issue time and now, the grant has no lifetime and has also run out.
  // The lifetime code shows that this rule is reported ahead of request_expired.
  EXPECT_EQ(validate_request_lifetime(t, t, 1, false, t).error().code, "request_lifetime_invalid");
  for (std::uint32_t limit : {0u, 129u})
    EXPECT_EQ(validate_request_lifetime(t, t + 10, limit, false, t).error(),
              e("request_use_limit_invalid", "request grant use limit must be between 1 and 128"));
  EXPECT_TRUE(validate_request_lifetime(t, t + 10, 128, false, t).has_value());
  // The window includes its start and excludes its end. For a grant issued at 1000 and expiring at
  // 1010, now = 999 is too early, 1000 is accepted and 1010 is already expired.
  EXPECT_EQ(validate_request_lifetime(t, t + 10, 1, false, t - 1).error(),
            e("request_not_yet_valid", "request grant issue time is in the future"));
  EXPECT_EQ(validate_request_lifetime(t, t + 10, 1, false, t + 10).error(),
            e("request_expired", "request grant has expired"));

  // The flag says whether a derived job id is present. It decides the scheduled case, refused
  // without one and accepted with one, while paired e-mail passes without it.
  EXPECT_EQ(validate_request_ingress(RequestIngress::deep_link, false).error(),
            e("request_ingress_untrusted", "deep-link and local-IPC ingress cannot mint owner authority"));
  EXPECT_EQ(validate_request_ingress(RequestIngress::voice, false).error(),
            e("request_ingress_untrusted", "request ingress does not establish direct or derived owner authority"));
  EXPECT_EQ(validate_request_ingress(RequestIngress::scheduled, false).error(),
            e("scheduled_derivation_invalid", "scheduled request grants require an explicit derived job id"));
  EXPECT_TRUE(validate_request_ingress(RequestIngress::scheduled, true).has_value());
  EXPECT_TRUE(validate_request_ingress(RequestIngress::paired_email, false).has_value());
}

// The owner ingresses are named, not an ordinal range: the five direct and paired ones are the
// owner's, the other four and any value outside the enumeration are not, and such a value
// does not validate either.
TEST(RequestGrantRules, OwnerIngressesAreTheNamedFive) {
  const std::pair<RequestIngress, bool> cases[] = {
      {RequestIngress::desktop_composer, true}, {RequestIngress::paired_telegram, true},
      {RequestIngress::paired_slack, true},     {RequestIngress::paired_teams, true},
      {RequestIngress::paired_email, true},     {RequestIngress::voice, false},
      {RequestIngress::scheduled, false},       {RequestIngress::deep_link, false},
      {RequestIngress::local_ipc, false},       {static_cast<RequestIngress>(9), false},
      {static_cast<RequestIngress>(200), false}};
  for (const auto& [ingress, owner] : cases) EXPECT_EQ(is_owner_ingress(ingress), owner) << static_cast<int>(ingress);
  for (std::uint8_t outside : {9, 200, 255}) {
    // An enum variable can hold a number that has no name. Such a value must end in a refusal
    // here, not fall through a switch into success.
    EXPECT_EQ(validate_request_ingress(static_cast<RequestIngress>(outside), false).error().code,
              "request_ingress_untrusted")
        << static_cast<int>(outside);
    // The standing list lacks git.normal_push, so the scope could be allowed here just by treating
    // the ingress as the owner's.
    EXPECT_FALSE(scope_allowed({"routine.local"}, static_cast<RequestIngress>(outside), "git.normal_push"));
  }
}

// These rules are for targets in their stored form, where a plain target such as an e-mail address
// has already become a keyed claim. The list must also be strictly ascending, which excludes
// duplicates.
TEST(RequestGrantRules, TargetsAreActionEnumsOrClaimsInByteOrder) {
  const std::string claim = "hmac:" + std::string(64, 'A');
  // The prefix alone is enough for this check, and hex digits in a claim may be upper case, but
  // the prefix itself is matched with its case: "Action:" is refused below.
  EXPECT_TRUE(validate_request_targets({"action:"}).has_value());
  EXPECT_TRUE(validate_request_targets({claim}).has_value());
  EXPECT_EQ(validate_request_targets({"Action:network"}).error(),
            e("request_target_invalid", "serialized request targets must be action enums or device-keyed claims"));
  EXPECT_FALSE(validate_request_targets({"hmac:" + std::string(63, 'a')}).has_value());
  // In byte order "action:" comes before "hmac:", since 'a' is less than 'h'. The same two entries
  // are refused in this order and accepted when swapped.
  EXPECT_EQ(validate_request_targets({claim, "action:network"}).error(),
            e("request_target_invalid", "request targets are not canonical"));
  EXPECT_TRUE(validate_request_targets({"action:network", claim}).has_value());
  EXPECT_FALSE(validate_request_targets({"action:network", "action:network"}).has_value());
  EXPECT_FALSE(validate_request_targets(std::vector<std::string>(129, "action:x")).has_value());
}

// A scope can be allowed from two sides: by the standing grant's own list, whatever the ingress,
// or by the owner's ingress. git.normal_push is missing from the list and tests the second side,
// routine.local tests the first.
TEST(RequestGrantRules, OwnerIngressCarriesTheOwnerScopesOthersOnlyTheStandingOnes) {
  const std::vector<std::string> standing = {"routine.local"};
  for (auto ingress :
       {RequestIngress::desktop_composer, RequestIngress::paired_telegram, RequestIngress::paired_email}) {
    EXPECT_TRUE(scope_allowed(standing, ingress, "git.normal_push"));
    EXPECT_TRUE(scope_allowed(standing, ingress, "routine.local"));
    // Being the owner's ingress is not a pass for every name. A scope that neither side lists
    // stays refused.
    EXPECT_FALSE(scope_allowed(standing, ingress, "vault.anything"));
  }
  for (auto ingress :
       {RequestIngress::voice, RequestIngress::scheduled, RequestIngress::deep_link, RequestIngress::local_ipc}) {
    EXPECT_FALSE(scope_allowed(standing, ingress, "git.normal_push"));
    EXPECT_TRUE(scope_allowed(standing, ingress, "routine.local"));
  }
  // Repeated scopes are merged, not refused, so two equal entries come back as one.
  EXPECT_EQ(validate_effect_scopes({"routine.external", "routine.external"}, standing, RequestIngress::desktop_composer)
                .value(),
            std::vector<std::string>{"routine.external"});
  // The seven entries are equal and would merge into one scope, yet they are refused. The bound
  // therefore applies to the list as it was given, before duplicates are removed.
  EXPECT_EQ(
      validate_effect_scopes(std::vector<std::string>(7, "routine.local"), standing, RequestIngress::desktop_composer)
          .error(),
      e("request_scope_invalid", "request grant effect-scope set exceeds the bounded maximum"));
}

// If an absent job id were signed as the word "none", a grant without a job and a grant for a job
// of that name would share one signature. The payload must keep them apart.
TEST(RequestGrantRules, AnAbsentJobIdAndTheTextNoneFrameDifferently) {
  RequestGrant a;
  RequestGrant b = a;
  b.jobId = "none";
  EXPECT_NE(request_grant_signing_payload(a), request_grant_signing_payload(b));
  // A present value is framed by its length in eight big-endian bytes: seven zeros, then 4, then
  // the four letters. The explicit size of 12 is needed because a plain C string would end at the
  // first zero byte.
  EXPECT_NE(request_grant_signing_payload(a).find(std::string("\0\0\0\0\0\0\0\x04none", 12)), std::string::npos);
}

// Each test starts with an active standing grant published on disk and the same record in memory.
// Issuing and verifying take the record as a handle and compare it with the file, so both must
// agree unless staleness is the subject.
class RequestGrantMint : public GrantHome {
 protected:
  // The caller's copy of the published grant. Tests that publish another generation leave this
  // copy alone on purpose, which is what makes it stale.
  StandingGrantRecord standing;
  void SetUp() override {
    // The base setup has to run before the grant is built and published, because the record is
    // signed with the test device's identity and written into the test home.
    GrantHome::SetUp();
    standing = active_grant();
    publish(standing);
  }
  RequestGrantIssue issue(RequestIngress ingress = RequestIngress::desktop_composer) const {
    RequestGrantIssue r;
    r.owner_principal = kOwner;
    r.binding_generation = kBinding;
    r.turn_id = kTurn;
    r.source_message_digest = kDigest;
    r.requested_scopes = {"routine.external"};
    r.requested_targets = {"action:mail_send", "email:ana@example.com"};
    // Lifetime and use limit sit exactly on their maxima for a grant without a job. A test that
    // adds one millisecond is therefore over the bound at once.
    r.expiry_ms = kNow + 300000;
    r.use_limit = 128;
    r.ingress = ingress;
    return r;
  }
  RequestGrantUse use(const std::string& owner = kOwner, const std::string& binding = kBinding) const {
    // The empty optional means that the use happens outside any job, and the final 0 is the number
    // of uses already consumed.
    return RequestGrantUse{owner, binding, kTurn, std::nullopt, kDigest, 0};
  }
  void write_config(const std::string& channel, const std::string& json) const {
    fs::create_directories(data() / channel);
    // Opening the stream truncates the file, so each call replaces the channel's whole
    // configuration. The temporary stream closes at the end of the statement, so the next read
    // sees the complete text.
    std::ofstream(data() / channel / "config.json") << json;
  }
};

TEST_F(RequestGrantMint, AMintedGrantVerifiesHereAndIndependently) {
  RequestGrantIssue r = issue();
  // The key comes from the device identity, so the test can compute the same claims that the
  // minting code should store and compare them directly.
  auto key = target_claim_digest(identity);
  const std::string claim = target_claim_hmac(key, "endpoint_url:https://x.test");
  // Five entries must end as three: the endpoint and its ready-made claim are one target, the two
  // equal addresses are another, and the action stays readable. The order of the two claims
  // depends on the key, so the expectation sorts them with min and max.
  r.requested_targets = {"endpoint_url:https://x.test", claim, "email:b@x.test", "email:b@x.test", "action:mail_send"};
  r.requested_scopes = {"routine.external", "git.normal_push", "routine.external"};
  auto grant = issue_request_grant(standing, r, kNow);
  ASSERT_TRUE(grant.has_value()) << grant.error().code << ": " << grant.error().message;
  // The request named no root, so the grant becomes its own root.
  EXPECT_EQ(grant->rootGrantId, grant->requestGrantId);
  EXPECT_EQ(grant->standingGrantId, standing.grantId);
  EXPECT_EQ(grant->allowedEffectScopes, (std::vector<std::string>{"git.normal_push", "routine.external"}));
  // A plain target and its own claim collapse; equal plain targets too; nothing stays in the clear.
  EXPECT_EQ(grant->authorizedTargets,
            (std::vector<std::string>{"action:mail_send", std::min(claim, target_claim_hmac(key, "email:b@x.test")),
                                      std::max(claim, target_claim_hmac(key, "email:b@x.test"))}));
  EXPECT_EQ(grant->ownerPrincipalClaim, target_claim_hmac(key, "principal:" + kOwner));
  const std::string text = json_text(request_grant_to_json(*grant), JsonStyle::pretty);
  // The serialized grant must show neither the address nor the owner. Both are present just as
  // keyed claims, and the text must still read back to an equal record.
  EXPECT_EQ(text.find("b@x.test"), std::string::npos);
  EXPECT_EQ(text.find(kOwner), std::string::npos);
  EXPECT_EQ(request_grant_from_json(text).value(), *grant);
  std::ofstream(home.path() / "grant.json") << text;
  EXPECT_EQ(python_verify("request", home.path() / "grant.json"), "");

  auto verified = verify_request_grant(*grant, standing, use(), kNow + 1);
  ASSERT_TRUE(verified.has_value()) << verified.error().code << ": " << verified.error().message;
  // The grant holds only a claim of the owner, so the readable principal in the result comes from
  // the use that was matched against it. The claim key is handed on with it.
  EXPECT_EQ(verified->owner_principal, kOwner);
  EXPECT_EQ(verified->target_claim_key.bytes, key.bytes);
  // For the desktop ingress the current binding generation is the one the caller passes in. Paired
  // channels take it from their configuration instead, as the channel test shows.
  EXPECT_TRUE(verify_request_binding(*verified, kBinding).has_value());
  EXPECT_EQ(verify_request_binding(*verified, "binding-gen-00000002").error(),
            e("request_binding_stale", "the owner pairing principal or generation changed"));
}

TEST_F(RequestGrantMint, IssuingRefusesWhatItMayNotMint) {
  // Starts from a fresh valid request, applies one change and tries to mint. An empty Error means
  // the grant was minted, so comparing with Error{} is the success case.
  auto refused = [&](auto change) {
    RequestGrantIssue r = issue();
    change(r);
    auto grant = issue_request_grant(standing, r, kNow);
    return grant ? Error{} : grant.error();
  };
  EXPECT_EQ(refused([](auto& r) { r.requested_scopes = {"git.normal_push", "routine.local"}; }), Error{});
  EXPECT_EQ(
      refused([](auto& r) {
        r.ingress = RequestIngress::scheduled;
        // Without a job id the scheduled ingress would already fail with
        // scheduled_derivation_invalid and the scope rule would not be reached.
        r.job_id = "job-1";
        r.requested_scopes = {"git.normal_push", "routine.local"};
      }),
      e("request_scope_denied", "request ingress and standing grant do not authorize effect scope git.normal_push"));
  const Error bad_target = e("request_target_invalid", "request target has an invalid or non-canonical shape");
  EXPECT_EQ(refused([](auto& r) { r.requested_targets = {std::string(257, 'w')}; }), bad_target);
  EXPECT_EQ(refused([](auto& r) { r.requested_targets = {""}; }), bad_target);
  EXPECT_EQ(refused([](auto& r) { r.requested_targets = {" word:x"}; }), bad_target);
  EXPECT_EQ(refused([](auto& r) { r.requested_targets = {"action:Mail_send"}; }), bad_target);
  // At 256 characters the target passes and at 257 it fails. It also has no "kind:" prefix, so a
  // prefix is not required when requesting.
  EXPECT_EQ(refused([](auto& r) { r.requested_targets = {std::string(256, 'w')}; }), Error{});
  EXPECT_EQ(refused([](auto& r) {
              r.requested_targets.clear();
              // The numbers keep the targets distinct, so merging duplicates cannot bring 129
              // entries under the limit of 128.
              for (int i = 0; i < 129; ++i) r.requested_targets.push_back("word:" + std::to_string(i));
            }),
            e("request_target_invalid", "request grant has too many authorized targets"));
  EXPECT_EQ(refused([](auto& r) {
              r.requested_targets.clear();
              for (int i = 0; i < 128; ++i) r.requested_targets.push_back("word:" + std::to_string(i));
            }),
            Error{});
  // An untrusted ingress is refused before its scopes are looked at.
  for (auto ingress : {RequestIngress::voice, RequestIngress::deep_link, RequestIngress::local_ipc})
    EXPECT_EQ(refused([&](auto& r) {
                r.ingress = ingress;
                r.requested_scopes = std::vector<std::string>(7, "x");
              }).code,
              "request_ingress_untrusted");
  EXPECT_EQ(refused([](auto& r) { r.owner_principal = " x"; }).code, "request_owner_invalid");
  EXPECT_EQ(refused([](auto& r) { r.root_grant_id = "not-a-uuid"; }),
            e("grant_id_invalid", "root request grant id is not a UUID"));
  EXPECT_EQ(refused([](auto& r) { r.expiry_ms = kNow + 300001; }).code, "request_lifetime_invalid");

  // The standing grant rewritten since the caller verified it: nothing is minted under it.
  publish(active_grant(2));
  // The request is left unchanged and valid. The refusal comes from the handle, which still holds
  // the earlier record while the file now holds generation 2.
  EXPECT_EQ(refused([](auto&) {}),
            e("standing_grant_stale", "verified standing-grant handle no longer matches durable state"));
}

TEST_F(RequestGrantMint, VerificationComparesOwnerContextUsesAndDigest) {
  const RequestGrant grant = issue_request_grant(standing, issue(), kNow).value();
  // Returns an empty Error on success, as in the issuing test. The grant is a parameter so that
  // altered copies can go through the same path.
  auto verify = [&](RequestGrantUse u, const RequestGrant& g, std::uint64_t now = kNow) {
    auto v = verify_request_grant(g, standing, u, now);
    return v ? Error{} : v.error();
  };
  EXPECT_EQ(verify(use("desktop:someone-else"), grant),
            e("request_owner_mismatch", "request grant is bound to a different owner principal"));
  EXPECT_EQ(verify(use(kOwner, "binding-gen-00000002"), grant),
            e("request_binding_stale", "request grant pairing or native binding generation is stale"));
  RequestGrantUse with_job = use();
  with_job.job_id = "job-1";
  EXPECT_EQ(verify(with_job, grant),
            e("request_context_mismatch", "request grant does not match the broker turn/job context"));
  RequestGrantUse other_turn = use();
  other_turn.turn_id = "turn-43";
  EXPECT_EQ(verify(other_turn, grant).code, "request_context_mismatch");
  RequestGrantUse other_digest = use();
  const std::string digest = sha256_hex_text("other");
  other_digest.source_message_digest = digest;
  EXPECT_EQ(verify(other_digest, grant),
            e("request_digest_mismatch", "request grant does not match the source-message digest"));
  RequestGrantUse used = use();
  // The count is of uses already made, with a limit of 128: after 127 one use is left, after 128
  // none.
  used.uses_consumed = 127;
  EXPECT_EQ(verify(used, grant), Error{});
  used.uses_consumed = 128;
  EXPECT_EQ(verify(used, grant), e("request_use_limit_exhausted", "request grant has no uses remaining"));
  EXPECT_EQ(verify(use(), grant, kNow + 300000), e("request_expired", "request grant has expired"));

  // Changed after signing: each field is caught by its own rule or by the signature.
  RequestGrant changed = grant;
  // The value is a well-formed digest of another device. Getting the device code and not the
  // signature code shows that the device is compared before the signature is checked.
  changed.deviceId = std::string(64, 'c');
  EXPECT_EQ(verify(use(), changed).code, "request_device_mismatch");
  changed = grant;
  // The added claim is well formed and keeps the list in order, since f is the highest hex digit.
  // No field rule objects, so the signature has to catch it.
  changed.authorizedTargets.push_back("hmac:" + std::string(64, 'f'));
  EXPECT_EQ(verify(use(), changed), e("request_signature_invalid", "grant signature verification failed"));
  changed = grant;
  changed.allowedEffectScopes = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(verify(use(), changed), e("grant_scope_invalid", "grant scope set exceeds the bounded maximum"));
  changed = grant;
  changed.allowedEffectScopes.clear();
  EXPECT_EQ(verify(use(), changed).code, "request_signature_invalid");
  changed = grant;
  changed.ownerPrincipalClaim = kOwner;
  EXPECT_EQ(verify(use(), changed), e("request_owner_invalid", "request grant owner principal claim is malformed"));

  // A job grant matches its job under any turn.
  RequestGrantIssue job = issue();
  job.job_id = "job-1";
  // Four hours is acceptable just because the job id is set. The same expiry on a grant without a
  // job would exceed five minutes.
  job.expiry_ms = kNow + 14400000;
  const RequestGrant job_grant = issue_request_grant(standing, job, kNow).value();
  with_job.turn_id = "turn-other";
  EXPECT_EQ(verify(with_job, job_grant), Error{});
  // This use has the very turn the grant was issued in, but no job. The turn does not stand in for
  // the missing job id.
  EXPECT_EQ(verify(use(), job_grant).code, "request_context_mismatch");

  // Once the standing grant is replaced, every earlier request grant is stale.
  publish(active_grant(2));
  EXPECT_EQ(verify(use(), grant).code, "standing_grant_stale");
}

TEST_F(RequestGrantMint, ChannelBindingsFollowTheirConfigurations) {
  // A channel without a configuration file is not an error: it yields an empty binding, meaning
  // that no owner is paired there.
  EXPECT_EQ(telegram_owner_binding().value(), OwnerBinding{});
  write_config("telegram", R"({"enabled": true, "ownerUserId": 4242, "bindingGeneration": "tg-generation-0001"})");
  EXPECT_EQ(telegram_owner_binding().value(), (OwnerBinding{"telegram:4242", "tg-generation-0001"}));
  write_config("slack", R"({"enabled": true, "teamId": "T1", "ownerUserId": "U1", "ownerChannelId": "D1",
                            "bindingGeneration": "sl-generation-0001"})");
  // The Slack principal joins team and user, so equal user ids in two teams stay different owners.
  // The channel id is not part of it.
  EXPECT_EQ(slack_owner_binding().value(), (OwnerBinding{"slack:T1:U1", "sl-generation-0001"}));

  RequestGrantIssue r = issue(RequestIngress::paired_telegram);
  r.owner_principal = "telegram:4242";
  r.binding_generation = "tg-generation-0001";
  const RequestGrant grant = issue_request_grant(standing, r, kNow).value();
  RequestGrantUse u{r.owner_principal, r.binding_generation, kTurn, std::nullopt, kDigest, 0};
  auto verified = verify_request_grant(grant, standing, u, kNow);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verify_request_binding(*verified, "ignored-for-paired").has_value());

  // The owner paired again: the grant fails with the new generation and the binding with the old.
  write_config("telegram", R"({"enabled": true, "ownerUserId": 4242, "bindingGeneration": "tg-generation-0002"})");
  RequestGrantUse renewed = u;
  renewed.binding_generation = "tg-generation-0002";
  EXPECT_EQ(verify_request_grant(grant, standing, renewed, kNow).error().code, "request_binding_stale");
  EXPECT_EQ(verify_request_binding(*verified, "").error(),
            e("request_binding_stale", "the owner pairing principal or generation changed"));
  // The generation is back to the one in the grant, so the enabled flag is the only difference
  // left and the message changes from "changed" to "no longer active".
  write_config("telegram", R"({"enabled": false, "ownerUserId": 4242, "bindingGeneration": "tg-generation-0001"})");
  EXPECT_EQ(verify_request_binding(*verified, "").error(),
            e("request_binding_stale", "the owner pairing or native binding is no longer active"));
  // A string where a boolean belongs makes the configuration unusable. That is reported as
  // unavailable, separately from a binding that was read and found stale.
  write_config("telegram", R"({"enabled": "yes"})");
  EXPECT_EQ(verify_request_binding(*verified, "").error().code, "request_binding_unavailable");

  VerifiedRequestGrant teams = *verified;
  // The ingress in the verified grant selects which channel is consulted. Principal and generation
  // are still those of Telegram.
  teams.grant.ingress = RequestIngress::paired_teams;
  // No Teams file: no owner is bound there; a bound Teams owner is another principal.
  EXPECT_EQ(verify_request_binding(teams, "").error(),
            e("request_binding_stale", "the owner pairing or native binding is no longer active"));
  write_config("teams", R"({"enabled": true, "selfChatId": "19:self", "ownerUserId": "4242", )"
                        R"("bindingGeneration": "tg-generation-0001", "createdAt": 1, "updatedAt": 1})");
  EXPECT_EQ(teams_owner_binding().value(), (OwnerBinding{"teams:4242", "tg-generation-0001"}));
  // User number and generation equal the Telegram ones, so it is the "teams:" prefix of the
  // principal that keeps the two owners apart.
  EXPECT_EQ(verify_request_binding(teams, "").error(),
            e("request_binding_stale", "the owner pairing principal or generation changed"));
  teams.owner_principal = "teams:4242";
  EXPECT_TRUE(verify_request_binding(teams, ""));
  // Enabled is not enough for Teams: with a null selfChatId the result is the same empty binding
  // as with no file.
  write_config("teams", R"({"enabled": true, "selfChatId": null, "ownerUserId": "4242", )"
                        R"("bindingGeneration": "tg-generation-0001", "createdAt": 1, "updatedAt": 1})");
  EXPECT_EQ(teams_owner_binding().value(), OwnerBinding{});
  write_config("teams", R"({"enabled": 1})");
  EXPECT_EQ(verify_request_binding(teams, "").error().code, "request_binding_unavailable");
  teams.grant.ingress = RequestIngress::paired_email;
  EXPECT_NE(verify_request_binding(teams, "").error().message.find("not configured"), std::string::npos);
  // Voice has no pairing that could be active, so it ends in the stale error, while paired e-mail
  // above reports that it is not configured.
  teams.grant.ingress = RequestIngress::voice;
  EXPECT_EQ(verify_request_binding(teams, "").error(),
            e("request_binding_stale", "the owner pairing or native binding is no longer active"));
}

}  // namespace
}  // namespace zorvik::authority
