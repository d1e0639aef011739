// The loop's fixed rules that need no turn around them: when the authority is renewed, the plan
// fingerprint, the terminal status, the reasoning effort each phase label asks for, and the
// lifetime bound of a continued request grant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/engine/turn_authority.h"
#include "core/engine/turn_loop.h"
#include "support/test_support.h"

namespace zorvik::engine {
namespace {

using model::ModelRole;
using model::ReasoningEffort;

TurnAuthority authority_expiring_at(std::uint64_t expires_at_ms, std::optional<std::uint32_t> use_limit) {
  TurnAuthority authority;
  authority.scope.expires_at_ms = expires_at_ms;
  if (use_limit) {
    authority::VerifiedRequestGrant grant;
    grant.grant.useLimit = *use_limit;
    authority.request_grant = grant;
  }
  return authority;
}

TEST(TurnLoopRules, RenewalIsDueWithin90SecondsOfExpiryOrWhenTheGrantsUsesAreSpent) {
  constexpr std::uint64_t now = 1'000'000;
  struct Case {
    std::uint64_t expires_in;
    std::optional<std::uint32_t> use_limit;
    RenewalCounters counters;
    std::optional<std::string_view> reason;
  };
  const std::vector<Case> cases = {
      {89'000, std::nullopt, {}, "authority_expiring"},
      {90'000, std::nullopt, {}, "authority_expiring"},
      {91'000, std::nullopt, {}, std::nullopt},
      // Use limit 3 with one use spent before the turn: the third dispatch needs a renewal.
      {200'000, 3, {1, 0, 1}, std::nullopt},
      {200'000, 3, {2, 0, 1}, "request_uses_exhausted"},
      // After a renewal the count starts again from the calls dispatched by then, without offset.
      {200'000, 128, {130, 2, 0}, "request_uses_exhausted"},
      {200'000, 128, {129, 2, 0}, std::nullopt},
      // Calls at renewal above the dispatched count count as none.
      {200'000, 1, {0, 5, 0}, std::nullopt},
      // Without a request grant only the expiry matters.
      {200'000, std::nullopt, {1000, 0, 1000}, std::nullopt},
      {89'000, 128, {0, 0, 0}, "authority_expiring"},
  };
  for (const auto& c : cases) {
    const TurnAuthority authority = authority_expiring_at(now + c.expires_in, c.use_limit);
    EXPECT_EQ(renewal_reason(authority, c.counters, now), c.reason)
        << c.expires_in << " " << c.counters.calls_dispatched << "/" << c.counters.calls_at_renewal << "+"
        << c.counters.use_offset;
  }
}

TEST(TurnLoopRules, ThePlanFingerprintCoversToolsAndSortedCompactArguments) {
  const std::vector<PlannerToolCall> plan = {{"files.read", Json{{"path", "a"}, {"limit", 3}}, "read it"},
                                             {"time.now", Json::object(), std::nullopt}};
  EXPECT_EQ(plan_fingerprint(plan), sha256_hex_text("files.read\x1f{\"limit\":3,\"path\":\"a\"}\x1etime.now\x1f{}"));
  // The why of a call is not part of it; the order of the calls is.
  std::vector<PlannerToolCall> other_why = plan;
  other_why[0].why = "something else";
  EXPECT_EQ(plan_fingerprint(other_why), plan_fingerprint(plan));
  const std::vector<PlannerToolCall> reversed = {plan[1], plan[0]};
  EXPECT_NE(plan_fingerprint(reversed), plan_fingerprint(plan));
}

TEST(TurnLoopRules, AwaitingStepUpOutranksNeedsSetupWhichOutranksCompleted) {
  const Json completed = {{"status", "completed"}, {"toolName", "time.now"}};
  const Json awaiting = {{"status", "awaiting_step_up"}, {"toolName", "mail.send"}};
  const Json setup = {{"status", "needs_setup"}, {"toolName", "mail.read"}};
  TraceSummary none;
  EXPECT_EQ(terminal_status({completed}, none), "completed");
  EXPECT_EQ(terminal_status({completed, setup}, none), "needs_setup");
  EXPECT_EQ(terminal_status({setup, awaiting, completed}, none), "awaiting_step_up");
  // A status the summary's bound pushed out still counts.
  TraceSummary held;
  held.held_statuses = {"awaiting_step_up"};
  EXPECT_EQ(terminal_status({completed, setup}, held), "awaiting_step_up");
}

TEST(TurnLoopRules, ThePhaseRequestCarriesTheContractAndTheEffortOfItsLabelAndRole) {
  // The request also carries the owner's memory notes, read from the data folder: a home of its
  // own keeps notes other tests write out of the expected text.
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  const auto request =
      build_phase_request("context", "Do this.", "user text", ModelRole::Brenn, 16000, "desktop_tool_free_plan");
  EXPECT_EQ(request.system, "context\n\n[Host-enforced AgentSession phase contract]\nDo this.");
  EXPECT_EQ(request.user, "user text");
  EXPECT_EQ(request.max_output_tokens, 16000u);
  EXPECT_EQ(request.context_hash, sha256_hex_text("context"));
  EXPECT_TRUE(request.images.empty());

  struct Case {
    std::string_view label;
    ModelRole role;
    ReasoningEffort effort;
  };
  for (const Case c :
       {Case{"desktop_tools_reflect", ModelRole::Quorin, ReasoningEffort::Low},
        Case{"desktop_checkpoint", ModelRole::Brenn, ReasoningEffort::Low},
        Case{"desktop_tools_argument_repair", ModelRole::Brenn, ReasoningEffort::Medium},
        Case{"desktop_tools_argument_repair", ModelRole::Mirel, ReasoningEffort::Low},
        Case{"desktop_tools_respond", ModelRole::Dovan, ReasoningEffort::Medium},
        Case{"desktop_tools_respond", ModelRole::Brenn, ReasoningEffort::High},
        Case{"desktop_respond_schema_repair_quorin_escalation", ModelRole::Quorin, ReasoningEffort::XHigh}}) {
    EXPECT_EQ(build_phase_request("c", "i", "u", c.role, 240, c.label).reasoning_effort, c.effort) << c.label;
  }
}

TEST(TurnLoopRules, AContinuedGrantMustLiveAfterNowAndWithinItsIngressMaximum) {
  constexpr std::uint64_t now = 2'000'000;
  authority::StandingGrantRecord standing;
  authority::RequestGrant held;
  struct Case {
    std::uint64_t expiry;
    bool job;
  };
  for (const Case c :
       {Case{now, false}, Case{now - 1, false}, Case{now + 300'001, false}, Case{now + 14'400'001, true}}) {
    held.jobId = c.job ? std::optional<std::string>("job-1") : std::nullopt;
    auto continued = continue_request_grant(standing, held, c.expiry, now);
    ASSERT_FALSE(continued.has_value()) << c.expiry;
    EXPECT_EQ(continued.error().code, "request_continuation_invalid");
    EXPECT_EQ(continued.error().message,
              "continued request grant lifetime must be positive and within the ingress maximum");
  }
}

}  // namespace
}  // namespace zorvik::engine
