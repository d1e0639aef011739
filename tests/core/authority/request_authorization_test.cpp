// The turn's request authorization: targets and scopes derived from the owner's words, the cap,
// origins, local paths, and the turn errors minting, verifying and binding failures become.
#include "core/authority/request_authorization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "core/authority/grant_home.h"
#include "core/authority/standing_grant_load.h"
#include "support/test_support.h"

namespace zorvik::authority {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

OwnerRequestAnalysis endpoints(Texts urls) {
  OwnerRequestAnalysis a;
  a.endpoints = std::move(urls);
  return a;
}

TEST(RequestTargets, EndpointsGiveTheirUrlAndAnOriginWithoutADefaultPort) {
  const std::vector<std::pair<std::string, Texts>> cases = {
      {"https://api.example.test:443/v1",
       {"endpoint_origin:https://api.example.test", "endpoint_url:https://api.example.test:443/v1"}},
      {"https://api.example.test:8443/v1",
       {"endpoint_origin:https://api.example.test:8443", "endpoint_url:https://api.example.test:8443/v1"}},
      {"http://a.test:80", {"endpoint_origin:http://a.test", "endpoint_url:http://a.test:80"}},
      // The other scheme's default is an ordinary port here.
      {"http://a.test:443/", {"endpoint_origin:http://a.test:443", "endpoint_url:http://a.test:443/"}},
      {"HTTPS://A.Test/x", {"endpoint_origin:https://a.test", "endpoint_url:HTTPS://A.Test/x"}},
      // Not a URL with a host: only the URL target.
      {"not a url", {"endpoint_url:not a url"}},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(extract_request_targets(endpoints({url})), expected) << url;
}

TEST(RequestTargets, SortedWithoutDuplicatesAndCappedWithWordsDroppedFirst) {
  OwnerRequestAnalysis a;
  a.action_classes = {"action:network", "action:mail_send"};
  a.recipients = {"ana@example.com", "ana@example.com"};
  a.channels = {"telegram"};
  a.words = {"report", "send"};
  EXPECT_EQ(extract_request_targets(a), (Texts{"action:mail_send", "action:network", "channel:telegram",
                                               "email:ana@example.com", "word:report", "word:send"}));

  const auto with_words = [&](int count) {
    OwnerRequestAnalysis many = a;
    many.words.clear();
    for (int i = 0; i < count; ++i) many.words.push_back("w" + std::to_string(1000 + i));
    return extract_request_targets(many);
  };
  // Four non-word targets: 124 words reach exactly 128, one more word is cut.
  const Texts full = with_words(124);
  ASSERT_EQ(full.size(), 128u);
  EXPECT_EQ(full.back(), "word:w1123");
  const Texts over = with_words(125);
  EXPECT_EQ(over, full);
  const Texts far_over = with_words(400);
  ASSERT_EQ(far_over.size(), 128u);
  EXPECT_EQ(std::count_if(far_over.begin(), far_over.end(), [](const auto& t) { return t.starts_with("word:"); }), 124);
  EXPECT_TRUE(std::is_sorted(far_over.begin(), far_over.end()));
}

TEST(RequestTargets, LocalPathsHashTheirResolvedFormOnlyWhenTheyExist) {
  test::TempDir dir;
  const fs::path real = fs::canonical(dir.path()) / "notes";
  fs::create_directory(real);
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(real, link);
  const std::string missing = (dir.path() / "missing.txt").string();

  OwnerRequestAnalysis a;
  a.local_paths = {link.string(), missing};
  const Texts expected_unsorted = {"source_scope_sha256:" + sha256_hex_text(real.string()),
                                   "repo_path_sha256:" + sha256_hex_text(link.string()),
                                   "repo_path_sha256:" + sha256_hex_text(missing)};
  Texts expected = expected_unsorted;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(extract_request_targets(a), expected);
}

TEST(RequestTargets, NoTextGivesNoneAndAnIdleMessageGivesEmptyLists) {
  EXPECT_EQ(authorize_owner_request(std::nullopt), std::nullopt);
  const auto targets = authorize_owner_request("");
  ASSERT_TRUE(targets.has_value());
  EXPECT_TRUE(targets->empty());
  EXPECT_TRUE(effect_scopes_for_actions(*targets).empty());
}

TEST(EffectScopes, ActionClassesMapToTheirScopesOnce) {
  const std::vector<std::pair<Texts, Texts>> cases = {
      {{"action:browser", "action:open_url"}, {"browser.managed", "routine.external"}},
      {{"action:mail_send", "action:network"}, {"routine.external"}},
      {{"action:desktop"}, {"desktop.scoped_control"}},
      {{"action:git_push"}, {"git.normal_push"}},
      {{"action:integration_endpoint"}, {"integration.setup"}},
      {{"action:vault_save"}, {"routine.local"}},
      {{"action:image_generate"}, {"routine.external"}},
      {{"action:embed"}, {}},
      // Other targets with similar words are not action classes.
      {{"channel:browser", "word:git_push"}, {}},
      {{"action:app_launch", "action:calendar", "action:channel_reply", "action:channel_send", "action:desktop",
        "action:package_install", "action:vault_save"},
       {"desktop.scoped_control", "routine.external", "routine.local"}},
  };
  for (const auto& [targets, scopes] : cases) {
    Texts sorted = targets;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(effect_scopes_for_actions(sorted), scopes) << targets.front();
  }
}

TEST(RequestAuthorizationErrors, FailuresBecomeTurnErrorsWithFixedMessages) {
  const auto failed = [](std::string code) { return fail(tool_error_new(code, "the inner reason, never shown")); };
  EXPECT_EQ(
      request_grant_mint_failed(failed("request_scope_denied")).error(),
      tool_error_new("request_authorization_request_scope_denied", "The owner request grant could not be minted."));
  EXPECT_EQ(request_grant_verify_failed(failed("request_expired")).error(),
            tool_error_new("request_authorization_request_expired", "The owner request grant could not be verified."));
  EXPECT_EQ(request_binding_changed(failed("request_binding_stale")).error(),
            tool_error_new("request_authorization_request_binding_stale",
                           "The owner request no longer matches the live pairing."));
  // The code is reduced to its safe characters, bounded, and never empty.
  EXPECT_EQ(request_binding_changed(failed("Bad Code/x")).error().code, "request_authorization_adodex");
  EXPECT_EQ(request_binding_changed(failed("ÉÉ")).error().code, "request_authorization_other");
  EXPECT_EQ(request_binding_changed(failed(std::string(60, 'z'))).error().code,
            "request_authorization_" + std::string(48, 'z'));

  EXPECT_TRUE(request_binding_changed(Result<void>{}).has_value());
  RequestGrant grant;
  grant.rootGrantId = "root-1";
  EXPECT_EQ(request_grant_mint_failed(grant).value(), grant);
  EXPECT_EQ(request_grant_root_id(nullptr), std::nullopt);
  VerifiedRequestGrant verified{grant, "owner", {}, 0};
  EXPECT_EQ(request_grant_root_id(&verified), "root-1");
}

class TurnRequestAuthorization : public GrantHome {
 protected:
  StandingGrantRecord standing;
  void SetUp() override {
    GrantHome::SetUp();
    standing = active_grant();
    publish(standing);
  }
  TurnRequest turn(std::optional<std::string> message) const {
    TurnRequest t;
    t.owner_principal = "desktop:owner-1";
    t.binding_generation = standing.grantId;
    t.turn_id = "turn-42";
    t.message = std::move(message);
    t.authority_expiry_ms = kNow + 60'000;
    return t;
  }
};

TEST_F(TurnRequestAuthorization, AnIdleMessageStillMintsAndVerifiesAGrantWithEmptyLists) {
  auto verified = authorize_turn_request(standing, turn(std::string("")), kNow);
  ASSERT_TRUE(verified.has_value()) << verified.error().code << ": " << verified.error().message;
  EXPECT_TRUE(verified->grant.authorizedTargets.empty());
  EXPECT_TRUE(verified->grant.allowedEffectScopes.empty());
  EXPECT_EQ(verified->grant.sourceMessageSha256, sha256_hex_text(""));
  // The smaller of five minutes and the turn authority's expiry.
  EXPECT_EQ(verified->grant.expiresAtMs, kNow + 60'000);
  EXPECT_EQ(verified->grant.useLimit, 128u);
  EXPECT_EQ(request_grant_root_id(&*verified), verified->grant.requestGrantId);
}

TEST_F(TurnRequestAuthorization, EachStageFailsWithItsOwnTurnError) {
  // Minting: the turn authority has already expired.
  TurnRequest expired = turn(std::string("hello"));
  expired.authority_expiry_ms = kNow;
  auto minted = authorize_turn_request(standing, expired, kNow);
  ASSERT_FALSE(minted.has_value());
  EXPECT_EQ(minted.error().message, "The owner request grant could not be minted.");
  EXPECT_TRUE(minted.error().code.starts_with("request_authorization_request_")) << minted.error().code;

  // Verifying: a grant the turn brought that was minted for another message.
  auto other = authorize_turn_request(standing, turn(std::string("something else")), kNow);
  ASSERT_TRUE(other.has_value());
  TurnRequest brought = turn(std::string("hello"));
  brought.existing_grant = other->grant;
  auto verified = authorize_turn_request(standing, brought, kNow);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().message, "The owner request grant could not be verified.");

  // Binding: the desktop's native binding is the live standing grant, which has changed.
  TurnRequest stale = turn(std::string("hello"));
  stale.binding_generation = "binding-gen-00000001";
  auto bound = authorize_turn_request(standing, stale, kNow);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), tool_error_new("request_authorization_request_binding_stale",
                                          "The owner request no longer matches the live pairing."));
}

TEST(StandingAuthorityRotation, AnyJournalRefusesAndACommittedMoveToThisDeviceNeedsReonboarding) {
  using foundation::RotationJournalView;
  const std::string device(64, 'a');
  const auto journal = [](std::optional<RotationJournalView> view) {
    return [view]() -> Result<std::optional<RotationJournalView>> { return view; };
  };
  EXPECT_TRUE(check_standing_authority_rotation(device, journal(std::nullopt)).has_value());
  EXPECT_EQ(check_standing_authority_rotation(device, journal(RotationJournalView{"committed", device})).error(),
            tool_error_new("security_reonboarding_required",
                           "automatic standing authority is disabled after device rotation; explicit trusted "
                           "re-onboarding is required"));
  const Error pending =
      tool_error_new("security_rotation_required", "standing authority is disabled while device rotation is pending");
  EXPECT_EQ(check_standing_authority_rotation(device, journal(RotationJournalView{"committed", std::string(64, 'b')}))
                .error(),
            pending);
  EXPECT_EQ(check_standing_authority_rotation(device, journal(RotationJournalView{"journal_created", device})).error(),
            pending);
  const Error unreadable = tool_error_new("rotation_journal_unavailable", "cannot read");
  EXPECT_EQ(check_standing_authority_rotation(
                device, [&]() -> Result<std::optional<RotationJournalView>> { return fail(unreadable); })
                .error(),
            unreadable);
}

}  // namespace
}  // namespace zorvik::authority
