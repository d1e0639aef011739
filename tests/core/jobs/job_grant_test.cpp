// A job's request grant derived from the owner's grant of the calling turn: never wider than the
// parent, bound to the job, checked against the live standing grant and signed by the device
// (verified here and by python3-nacl).
#include "core/jobs/job_grant.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/uuid.h"
#include "core/authority/grant_home.h"
#include "core/jobs/nacl_peer.h"

namespace zorvik::jobs {
namespace {

using authority::kNow;
using authority::kTenant;
using authority::RequestGrant;

class DerivedJobGrant : public authority::GrantHome {
 protected:
  authority::StandingGrantRecord standing;
  RequestGrant parent;

  void SetUp() override {
    authority::GrantHome::SetUp();
    // The published standing grant is the live one that a derivation is checked against. The
    // parent is then minted from the same record with 20 uses and 300'000 ms, five minutes, of
    // life, the two limits the cases below press on.
    standing = active_grant();
    publish(standing);
    authority::RequestGrantIssue issue;
    issue.owner_principal = "desktop:owner";
    issue.binding_generation = standing.grantId;
    issue.turn_id = "turn-parent";
    issue.source_message_digest = sha256_hex_text("Tidy my downloads.");
    issue.requested_scopes = {"routine.local"};
    issue.requested_targets = {"action:vault_save", "word:tidy"};
    issue.expiry_ms = kNow + 300'000;
    issue.use_limit = 20;
    auto minted = authority::issue_request_grant(standing, issue, kNow);
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // parent.
    ASSERT_TRUE(minted.has_value()) << minted.error().code << ": " << minted.error().message;
    parent = *minted;
  }

  // Without an admitted record the turn counts as admitted under the fixture's standing grant.
  // Passing another one lets a test separate the grant that admitted the turn from the one that is
  // published now.
  Result<RequestGrant> derive(std::string_view job_id, std::uint32_t use_limit, std::uint64_t now_ms,
                              const authority::StandingGrantRecord* admitted = nullptr) const {
    return derive_job_request_grant(JobGrantAuthority{kTenant, admitted ? *admitted : standing}, parent, job_id,
                                    use_limit, now_ms);
  }
};

TEST_F(DerivedJobGrant, NarrowsTheParentsUsesAndLifetimeAndNothingElse) {
  const std::string narrow = "derived request grant must narrow the parent's uses and lifetime";
  const std::string shape = "job id has an invalid shape";
  struct Case {
    std::string name;
    std::string job_id;
    std::uint32_t use_limit;
    std::uint64_t now_ms;
    std::optional<Error> refusal;
  };
  const std::uint64_t expiry = parent.expiresAtMs;
  // The use limit may equal the parent's 20, but 21 and 0 are refused. The end of life is
  // exclusive: a derivation at the expiry itself fails, and one at expiry - 1 passes with a single
  // millisecond left. The job id's length is pinned from both sides, at 160 and 161 bytes.
  const std::vector<Case> cases = {
      {"the parent's own use limit", "job_0123456789ab", 20, kNow + 10, std::nullopt},
      {"one use more than the parent", "job_0123456789ab", 21, kNow + 10, Error{"request_derivation_invalid", narrow}},
      {"no use at all", "job_0123456789ab", 0, kNow + 10, Error{"request_derivation_invalid", narrow}},
      {"at the parent's expiry", "job_0123456789ab", 1, expiry, Error{"request_derivation_invalid", narrow}},
      {"a millisecond before the parent's expiry", "job_0123456789ab", 1, expiry - 1, std::nullopt},
      {"a job id of 160 bytes", std::string(160, 'j'), 5, kNow + 10, std::nullopt},
      {"a job id of 161 bytes", std::string(161, 'j'), 5, kNow + 10, Error{"request_context_invalid", shape}},
      {"a job id with a leading blank", " job_0123456789ab", 5, kNow + 10, Error{"request_context_invalid", shape}},
      {"an empty job id", "", 5, kNow + 10, Error{"request_context_invalid", shape}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto derived = derive(c.job_id, c.use_limit, c.now_ms);
    if (c.refusal) {
      ASSERT_FALSE(derived.has_value());
      EXPECT_EQ(derived.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(derived.has_value()) << derived.error().code << ": " << derived.error().message;
    EXPECT_EQ(derived->jobId, c.job_id);
    EXPECT_EQ(derived->useLimit, c.use_limit);
    EXPECT_EQ(derived->issuedAtMs, c.now_ms);
    EXPECT_EQ(derived->expiresAtMs, expiry) << "never longer than the parent, however early";
    // Everything else is the parent's, the signature aside.
    RequestGrant same = *derived;
    same.requestGrantId = parent.requestGrantId;
    same.jobId = parent.jobId;
    same.issuedAtMs = parent.issuedAtMs;
    same.useLimit = parent.useLimit;
    same.signature = parent.signature;
    EXPECT_EQ(same, parent);
    // The use names the derived job's id, not the parent's, and starts at offset 0. Verifying at
    // the time of issue also works for the case that has only one millisecond to live.
    const authority::RequestGrantUse use{
        "desktop:owner", standing.grantId, "turn-parent", std::string_view(c.job_id), parent.sourceMessageSha256, 0};
    auto verified = authority::verify_request_grant(*derived, standing, use, c.now_ms);
    EXPECT_TRUE(verified.has_value()) << verified.error().code << ": " << verified.error().message;
  }
}

TEST_F(DerivedJobGrant, EachDerivationIsAFreshSignedGrantOfTheSameRoot) {
  auto first = derive("job_0123456789ab", 20, kNow + 10);
  auto second = derive("job_0123456789ab", 20, kNow + 10);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Identical inputs still give different grant ids, so an id names one derivation. The root id
  // stays the parent's and links them all.
  EXPECT_NE(first->requestGrantId, second->requestGrantId);
  EXPECT_NE(first->requestGrantId, parent.requestGrantId);
  EXPECT_EQ(first->rootGrantId, parent.rootGrantId);
  EXPECT_EQ(second->rootGrantId, parent.rootGrantId);
  const auto uuid = parse_uuid(first->requestGrantId);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid_text(*uuid), first->requestGrantId) << "lowercase, hyphenated";
  // Byte 6 carries the version in its high half: a byte of 4e shifted right by four bits is 4.
  EXPECT_EQ((*uuid)[6] >> 4, 4) << "version 4";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the verifier opens the file. A named stream could still hold text in its buffer then.
  std::ofstream(home.path() / "derived.json") << json_text(authority::request_grant_to_json(*first), JsonStyle::pretty);
  EXPECT_EQ(test::nacl_verify_grant(identity.key_pair.public_key, home.path() / "derived.json"), "");
}

TEST_F(DerivedJobGrant, AStandingGrantReplacedAfterAdmissionRefusesTheDerivation) {
  authority::StandingGrantRecord rotated = active_grant(2);
  rotated.grantId = "6f1d2c3b-4a59-4e68-8b7a-9c0d1e2f3a4b";
  // Signing has to follow the change of id, because the signature made for the earlier content
  // would not fit the new one.
  authority::sign_standing_grant(rotated, identity);
  publish(rotated);
  // Admitted under the old grant: stale, however young the parent is.
  auto stale = derive("job_0123456789ab", 5, kNow + 10);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "standing_grant_stale");
  // Admitted under the new one, but the parent rests on the old one.
  auto mismatch = derive("job_0123456789ab", 5, kNow + 10, &rotated);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(),
            Error("request_derivation_invalid", "derived request grant does not match the live standing grant"));

  // The admitted grant is out of date here too, but the absent file is what gets reported.
  std::filesystem::remove(grant_file());
  auto missing = derive("job_0123456789ab", 5, kNow + 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "grant_missing");
}

}  // namespace
}  // namespace zorvik::jobs
