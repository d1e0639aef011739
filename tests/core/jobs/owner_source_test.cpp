// The owner's words of a job: sealed on this device and opened only for the job and digest they
// were sealed with (checked against python3-nacl as an independent peer), and the binding of a
// job to a message from a paired channel under the owner's standing grant.
#include "core/jobs/owner_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "core/authority/mandate_home.h"
#include "core/authority/request_authorization.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/jobs/job_store.h"
#include "core/jobs/nacl_peer.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;

// Follows the owner's words from clear text to a sealed field of a job and back. The text is
// hashed, the job id and that digest become the associated data, and the seal is made with a key
// from the device identity; opening rebuilds the same data from the job, so a change to id, digest
// or device makes it fail. A job lacking digest or seal falls back to its goal, but a failed open
// never does. The later tests bind a job to a paired message, which needs an owner credential and
// a published standing grant before it yields a sealed source and a signed request grant.
const std::string kOwnerText = "Reply on email with the notes from Monday, please.";

// A job whose digest and seal were made for its own id and `text`.
Job sealed_job(const foundation::DeviceIdentity& identity, const std::string& id, const std::string& text) {
  // The id and the digest have to be final before the seal is made, because both go into its
  // associated data. Changing either one afterwards gives a job whose seal no longer opens, which
  // several cases below rely on.
  Job job = job_new("placeholder goal", JobClassification::multi_step_job, JobOrigin::user_chat, 1'800'000'000);
  job.id = id;
  job.authorizationSourceSha256 = sha256_hex_text(text);
  auto sealed = seal_host_state(text, job_authorization_source_aad(id, *job.authorizationSourceSha256), identity);
  EXPECT_TRUE(sealed.has_value());
  // A fatal assertion cannot be used in a function that returns a value, so a failed seal is
  // recorded above and an empty one is stored here instead of reading a missing result.
  job.authorizationSourceSealed = sealed.value_or(SealedText{});
  return job;
}

class OwnerSource : public authority::GrantHome {};

TEST_F(OwnerSource, ASealOpensForItsJobAndDigestAndNeverTwiceTheSame) {
  const std::string aad = job_authorization_source_aad("job_0123456789ab", std::string(64, 'a'));
  // The data is three parts joined by line ends, with none after the digest. A change to this
  // layout would leave seals already stored on disk unopenable.
  EXPECT_EQ(aad, "zorvik-studio.job-authorization-source.v1\njob_0123456789ab\n" + std::string(64, 'a'));

  auto first = seal_host_state(kOwnerText, aad, identity);
  auto second = seal_host_state(kOwnerText, aad, identity);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->nonceBase64url.size(), 32u) << "24 bytes, no padding";
  // Each seal draws a fresh nonce, so equal texts give different ciphertexts and cannot be matched
  // by comparing records.
  EXPECT_NE(first->nonceBase64url, second->nonceBase64url);
  EXPECT_NE(first->ciphertextBase64url, second->ciphertextBase64url);
  EXPECT_EQ(open_host_state(*first, aad, identity).value(), kOwnerText);
  EXPECT_EQ(open_host_state(*second, aad, identity).value(), kOwnerText);

  auto empty = seal_host_state("", aad, identity);
  ASSERT_TRUE(empty.has_value());
  // An empty text leaves only the 16-byte authentication tag, so a sealed text is always 16 bytes
  // longer than its plaintext.
  EXPECT_EQ(base64::decode(empty->ciphertextBase64url, base64::Form::url_unpadded).value().size(), 16u);
  EXPECT_EQ(open_host_state(*empty, aad, identity).value(), "");

  // Through the job: the opened words are the job's source text, never its goal.
  const Job job = sealed_job(identity, "job_0123456789ab", kOwnerText);
  EXPECT_EQ(open_owner_job_source(job).value(), std::optional<std::string>(kOwnerText));
  EXPECT_EQ(job_source_text(job).value(), kOwnerText);
}

TEST_F(OwnerSource, Python3NaclOpensOurSealsAndSealsWhatWeOpen) {
  const std::string digest = sha256_hex_text(kOwnerText);
  const std::string aad = job_authorization_source_aad("job_0123456789ab", digest);
  auto ours = seal_host_state(kOwnerText, aad, identity);
  ASSERT_TRUE(ours.has_value());
  auto opened = test::nacl_open(identity.key_pair.seed, aad, ours->nonceBase64url, ours->ciphertextBase64url);
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, kOwnerText);
  // The associated data counts: another job id does not open.
  EXPECT_NE(test::nacl_open(identity.key_pair.seed, job_authorization_source_aad("job_0123456789ac", digest),
                            ours->nonceBase64url, ours->ciphertextBase64url)
                .exit_code,
            0);

  auto theirs = test::nacl_seal(identity.key_pair.seed, aad, kOwnerText);
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  std::string pair = theirs.out;
  // The peer prints its pair with a line end, which would otherwise become part of the ciphertext
  // and make its base64 invalid.
  if (!pair.empty() && pair.back() == '\n') pair.pop_back();
  const auto blank = pair.find(' ');
  ASSERT_NE(blank, std::string::npos) << pair;
  // Only the id of this job is kept. The digest has to be replaced along with the seal, since it
  // is part of the associated data and is also compared with the opened text.
  Job job = sealed_job(identity, "job_0123456789ab", "unused");
  job.authorizationSourceSha256 = digest;
  job.authorizationSourceSealed = SealedText{1, pair.substr(0, blank), pair.substr(blank + 1)};
  EXPECT_EQ(open_owner_job_source(job).value(), std::optional<std::string>(kOwnerText));
}

TEST_F(OwnerSource, OpeningRefusesEverySealThatIsNotThisJobsOwn) {
  const Job own = sealed_job(identity, "job_0123456789ab", kOwnerText);
  const Job other = sealed_job(identity, "job_ba9876543210", "Delete the old backups.");
  const std::string nonce = own.authorizationSourceSealed->nonceBase64url;
  const std::string text_bytes = "not UTF-8 \xFF\xFE";

  struct Case {
    std::string name;
    std::function<void(Job&)> change;
    std::string message;
  };
  // Most refusals fall under two messages: this one when a well-formed seal does not decrypt, and
  // sealed_state_invalid when the encoding, the nonce length or the opened text has the wrong
  // form.
  const std::string auth = "open owner job source: sealed_state_authentication_failed";
  const std::string invalid = "open owner job source: sealed_state_invalid";
  const std::vector<Case> cases = {
      {"the seal copied into another job",
       [&](Job& j) {
         j = other;
         j.authorizationSourceSealed = own.authorizationSourceSealed;
         j.authorizationSourceSha256 = own.authorizationSourceSha256;
       },
       auth},
      {"the digest edited in state.json",
       [&](Job& j) {
         // The edit goes through the written record, as a change on disk would. Both digests are
         // 64 hex digits, so the text keeps its length and still decodes; the seal then fails
         // because its associated data named the old digest.
         std::string state = encode_job_pretty(j);
         const auto at = state.find(*j.authorizationSourceSha256);
         ASSERT_NE(at, std::string::npos);
         state.replace(at, 64, sha256_hex_text("Delete the old backups."));
         auto edited = decode_job(state);
         ASSERT_TRUE(edited.has_value()) << edited.error().message;
         j = *edited;
       },
       auth},
      {"another job's consistent digest and seal",
       [&](Job& j) {
         // Digest and seal fit each other here, so only the job id in the associated data gives
         // the swap away.
         j.authorizationSourceSha256 = other.authorizationSourceSha256;
         j.authorizationSourceSealed = other.authorizationSourceSealed;
       },
       auth},
      {"a seal of another device",
       [&](Job& j) {
         foundation::DeviceIdentity stranger = identity;
         // One flipped bit of the seed gives another key, while text and associated data stay the
         // same.
         stranger.key_pair.seed[0] ^= 1;
         j.authorizationSourceSealed =
             seal_host_state(kOwnerText, job_authorization_source_aad(j.id, *j.authorizationSourceSha256), stranger)
                 .value();
       },
       auth},
      {"a ciphertext shorter than the tag",
       [](Job& j) { j.authorizationSourceSealed->ciphertextBase64url = "AAAAAAAAAAAAAAAAAAAA"; }, auth},
      {"a nonce with a trailing =", [&](Job& j) { j.authorizationSourceSealed->nonceBase64url = nonce + "="; },
       invalid},
      {"a nonce of 23 bytes",
       [](Job& j) {
         j.authorizationSourceSealed->nonceBase64url = base64::encode(std::string(23, 'n'), base64::Form::url_unpadded);
       },
       invalid},
      {"a nonce of 25 bytes",
       [](Job& j) {
         j.authorizationSourceSealed->nonceBase64url = base64::encode(std::string(25, 'n'), base64::Form::url_unpadded);
       },
       invalid},
      {"version 2", [](Job& j) { j.authorizationSourceSealed->version = 2; },
       "open owner job source: sealed_state_version_invalid"},
      {"a ciphertext with an invalid character",
       [](Job& j) { j.authorizationSourceSealed->ciphertextBase64url += "*"; }, invalid},
      // 17 bytes end in a character that carries 2 spare bits; "B" sets one of them.
      {"a ciphertext with non-zero trailing bits",
       [](Job& j) {
         std::string& text = j.authorizationSourceSealed->ciphertextBase64url;
         // 17 zero bytes are 136 bits, which fill 22 characters and 4 bits of a 23rd. The length
         // exceeds the 16-byte tag, so the spare bit is what causes the refusal and not a short
         // ciphertext.
         text = base64::encode(std::string(17, '\0'), base64::Form::url_unpadded);
         ASSERT_EQ(text.back(), 'A');
         text.back() = 'B';
       },
       invalid},
      {"a plaintext that is not UTF-8",
       [&](Job& j) {
         // Digest, associated data and seal all agree on these bytes, so decryption succeeds and
         // only the check for UTF-8 is left to refuse them.
         j.authorizationSourceSha256 = sha256_hex_text(text_bytes);
         j.authorizationSourceSealed =
             seal_host_state(text_bytes, job_authorization_source_aad(j.id, *j.authorizationSourceSha256), identity)
                 .value();
       },
       invalid},
      {"a text that opens but hashes to another digest",
       [&](Job& j) {
         // The wrong digest is also used in the associated data, so the seal opens. Only hashing
         // the opened text again and comparing it with the job's digest reveals the mismatch.
         j.authorizationSourceSha256 = sha256_hex_text("something else");
         j.authorizationSourceSealed =
             seal_host_state(kOwnerText, job_authorization_source_aad(j.id, *j.authorizationSourceSha256), identity)
                 .value();
       },
       "decrypted owner job source does not match its authorization digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy, so changes do not add up from one to the next.
    Job job = own;
    c.change(job);
    const Error expected{"invalid", c.message};
    auto opened = open_owner_job_source(job);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), expected);
    auto source = job_source_text(job);
    ASSERT_FALSE(source.has_value()) << "the goal never stands in for a failed open";
    EXPECT_EQ(source.error(), expected);
  }

  // This comes last because the cases above need the key. The error after so many earlier opens
  // shows that the key is read from its file on each open and not kept in memory.
  fs::remove(data() / "device-identity.json");
  EXPECT_EQ(open_owner_job_source(own).error().message, "load device key: device_identity_unavailable");
}

// Half a pair counts as no sealed source and is not an error: opening gives an empty optional, and
// the source text is then the job's goal.
TEST_F(OwnerSource, AJobWithoutBothDigestAndSealHasNoSealedSource) {
  Job digest_only = sealed_job(identity, "job_0123456789ab", kOwnerText);
  digest_only.authorizationSourceSealed.reset();
  Job seal_only = sealed_job(identity, "job_0123456789ab", kOwnerText);
  seal_only.authorizationSourceSha256.reset();
  for (const Job& job : {digest_only, seal_only}) {
    EXPECT_EQ(open_owner_job_source(job).value(), std::nullopt);
    EXPECT_EQ(job_source_text(job).value(), "placeholder goal");
  }
}

const std::vector<authority::RequestIngress> kNotOwnerIngresses = {
    authority::RequestIngress::voice, authority::RequestIngress::scheduled, authority::RequestIngress::deep_link,
    authority::RequestIngress::local_ipc};
const std::string kNotOwnerMessage = "only an authenticated desktop or paired-owner ingress may authorize a job";

class OwnerJobAuthorization : public authority::MandateHome {
 protected:
  authority::StandingGrantRecord standing;
  void SetUp() override {
    MandateHome::SetUp();
    // A skip or a fatal failure in the base only returns from the base's own SetUp, so it has to
    // be checked before its grant is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Issued a moment ago by the real clock the operation reads.
    standing = active_grant();
    standing.issuedAtMs = now_unix_ms() - 1000;
    // Signing follows the change of time and precedes publishing, so the signature is made over
    // the record that reaches the disk.
    authority::sign_standing_grant(standing, identity);
    publish(standing);
  }
  Job fresh_job() const {
    return job_new(kOwnerText, JobClassification::multi_step_job, JobOrigin::user_chat, 1'800'000'000);
  }
  Result<void> authorize(Job& job, authority::RequestIngress ingress) const {
    return authorize_job_from_ingress(job, ingress, "email:ana@example.com", "binding-gen-00000001", "msg-42",
                                      kOwnerText);
  }
};

// The refusals come in a fixed order: ingress, credential, paired channel, standing grant. The
// test clears one obstacle at a time, so its steps cannot be reordered; with a credential saved
// first, for example, the desktop request would no longer report a missing one.
TEST_F(OwnerJobAuthorization, OnlyAPairedOwnerWithACredentialMayBindAJob) {
  const Job given = fresh_job();
  auto refused = [&](authority::RequestIngress ingress) {
    Job job = given;
    auto result = authorize(job, ingress);
    EXPECT_EQ(job, given) << "a refusal leaves the job as it was";
    return result ? Error{} : result.error();
  };
  for (auto ingress : kNotOwnerIngresses) EXPECT_EQ(refused(ingress), Error("invalid", kNotOwnerMessage));
  EXPECT_EQ(refused(authority::RequestIngress::desktop_composer),
            Error("invalid", "owner credential is not configured"));
  EXPECT_EQ(refused(authority::RequestIngress::paired_email), Error("invalid", "owner credential is not configured"));

  ASSERT_TRUE(foundation::save_account_credential(authority::kTenant, "bearer-token-0123456789abcdef"));
  EXPECT_EQ(refused(authority::RequestIngress::desktop_composer),
            Error("invalid", "background owner authorization requires a paired channel"));
  fs::remove(grant_file());
  EXPECT_EQ(refused(authority::RequestIngress::paired_email),
            Error("invalid", "owner authorization unavailable: grant_missing"));
}

TEST_F(OwnerJobAuthorization, APairedEmailMessageBindsTheJobWithAFourHourGrantAndItsSealedWords) {
  ASSERT_TRUE(foundation::save_account_credential(authority::kTenant, "bearer-token-0123456789abcdef"));
  // The owner's words already name the reply and the channel: each still appears once.
  const auto own_claims = authority::extract_request_targets(authority::analyze_owner_request_text(kOwnerText));
  // These two checks guard the premise: if the sample text no longer yielded both claims, the
  // counts of 1 below would not show that duplicates are removed.
  ASSERT_TRUE(authority::sorted_texts_contain(own_claims, "action:channel_reply"));
  ASSERT_TRUE(authority::sorted_texts_contain(own_claims, "channel:email-in"));

  Job job = fresh_job();
  const auto before = now_unix_ms();
  auto result = authorize(job, authority::RequestIngress::paired_email);
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  ASSERT_TRUE(job.requestGrant.has_value());
  const authority::RequestGrant& grant = *job.requestGrant;

  EXPECT_EQ(job.goal, "Owner-authorized request (encrypted on this device)");
  EXPECT_EQ(job.label, "Owner request");
  EXPECT_EQ(job.summary, "Owner-paired background request");
  EXPECT_EQ(job.authorizationOwnerPrincipal, "email:ana@example.com");
  EXPECT_EQ(job.authorizationBindingGeneration, "binding-gen-00000001");
  EXPECT_EQ(job.authorizationOriginMessageId, "msg-42");
  EXPECT_EQ(job.authorizationUseOffset, 0u);
  EXPECT_EQ(job.authorizationSourceSha256, sha256_hex_text(kOwnerText));
  // The goal, label and summary were replaced with fixed texts, so the sealed field is the only
  // place left for the owner's words.
  EXPECT_EQ(encode_job_pretty(job).find("Monday"), std::string::npos) << "no owner word in the clear";
  EXPECT_EQ(job_source_text(job).value(), kOwnerText);

  EXPECT_GE(grant.issuedAtMs, before);
  // Four hours are 4 * 3600 * 1000 = 14'400'000 milliseconds.
  EXPECT_EQ(grant.expiresAtMs - grant.issuedAtMs, 14'400'000u);
  EXPECT_EQ(grant.useLimit, 128u);
  EXPECT_EQ(grant.ingress, authority::RequestIngress::paired_email);
  EXPECT_EQ(grant.turnId, "job-origin:" + job.id);
  EXPECT_EQ(grant.jobId, job.id);
  EXPECT_EQ(grant.rootGrantId, grant.requestGrantId);
  EXPECT_EQ(grant.sourceMessageSha256, *job.authorizationSourceSha256);
  const auto key = authority::target_claim_digest(identity);
  // The channel claim is stored only as an HMAC under a key from the device identity, while the
  // action claim stays readable, so the two are looked up in different forms.
  const std::string channel_claim = authority::target_claim_hmac(key, "channel:email-in");
  EXPECT_EQ(std::count(grant.authorizedTargets.begin(), grant.authorizedTargets.end(), "action:channel_reply"), 1);
  EXPECT_EQ(std::count(grant.authorizedTargets.begin(), grant.authorizedTargets.end(), channel_claim), 1);
  EXPECT_TRUE(std::is_sorted(grant.authorizedTargets.begin(), grant.authorizedTargets.end()));
  EXPECT_EQ(grant.allowedEffectScopes, std::vector<std::string>{"routine.external"});

  // The grant has to be presented with the values it was bound to; the job id is a view, so the
  // job must outlive this object.
  const authority::RequestGrantUse use{"email:ana@example.com",  "binding-gen-00000001",    grant.turnId,
                                       std::string_view(job.id), grant.sourceMessageSha256, 0};
  auto verified = authority::verify_request_grant(grant, standing, use, now_unix_ms());
  EXPECT_TRUE(verified.has_value()) << verified.error().code << ": " << verified.error().message;
  // The temporary stream is closed at the end of the statement, so the peer process reads a
  // complete file. It rebuilds the signed payload from this JSON, which checks the field order and
  // framing independently.
  std::ofstream(home.path() / "grant.json") << json_text(authority::request_grant_to_json(grant), JsonStyle::pretty);
  EXPECT_EQ(test::nacl_verify_grant(identity.key_pair.public_key, home.path() / "grant.json"), "");
}

// A credential store that cannot be read shows that the refused ingresses never reach it. Each
// case runs in a process of its own whose session bus leads nowhere.
class OwnerJobAuthorizationBrokenStore : public authority::GrantHome {};

// The forbidden ingresses must fail with their own message although the credential store is
// unreachable. The desktop request at the end then does reach the store and reports its failure,
// which proves that the store was really broken.
TEST_F(OwnerJobAuthorizationBrokenStore, RefusedIngressesNeverReadTheCredential) {
  // This style starts the test program afresh for the child, so it does not inherit threads or
  // connections from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorvik-test-bus", 1);
        Job job = job_new(kOwnerText, JobClassification::multi_step_job, JobOrigin::user_chat, 1'800'000'000);
        for (auto ingress : kNotOwnerIngresses) {
          auto refused = authorize_job_from_ingress(job, ingress, "p", "binding-gen-00000001", "m", kOwnerText);
          // Exit code 1 means a forbidden ingress gave the wrong result, and 2 that the broken
          // store went unnoticed. Success is tested first because only a failed result has an
          // error to read.
          if (refused || refused.error() != Error("invalid", kNotOwnerMessage)) std::exit(1);
        }
        auto read = authorize_job_from_ingress(job, authority::RequestIngress::desktop_composer, "p",
                                               "binding-gen-00000001", "m", kOwnerText);
        if (read) std::exit(2);
        std::cerr << read.error().code << " " << read.error().message << "\n";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "io load owner credential: credential_manager_failed\n");
}

}  // namespace
}  // namespace zorvik::jobs
