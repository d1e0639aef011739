// jobs.create in a turn holding the owner's request grant: a whole turn whose job works from the
// owner's sealed words under a grant derived for it, and, through the broker's routing, the
// fields the job records and every refusal, none of which leaves a job behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "core/agent/broker_services.h"
#include "core/broker/tool_routing.h"
#include "core/engine/whole_turn_home.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/toolkit/host_pin.h"
#include "support/program_tools.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;

using test::answer;
using test::kRespond;

// Compared byte for byte with a job's goal, its goal.md file, the tool's output and the second
// model request, so a change of wording where jobs are created must be repeated here.
constexpr std::string_view kPlaceholderGoal = "Owner-authorized request (encrypted on this device)";

class OwnerJobs : public test::WholeTurnHome {
 protected:
  // A fixture member is constructed before SetUp runs and destroyed after the test, so the setting
  // covers the whole turn and not just one call.
  zorvik::test::ScopedEnv legacy_context{"ZORVIK_CONTEXT_MODE", "legacy"};

  fs::path jobs_root() const { return data() / "jobs"; }
  // Reads the jobs back from disk, taking each directory entry's name as the job id, and so does
  // not rely on what the tool reported. A job that does not load fails the test but is left out of
  // the result. EXPECT is used because gtest's ASSERT macros cannot stand in a function that
  // returns a value. Directory order is unspecified, so callers that index the result first check
  // that it holds exactly one job.
  std::vector<jobs::Job> stored_jobs() const {
    std::vector<jobs::Job> out;
    // No directory means no jobs. Without this check the directory iterator would throw on a
    // missing path, which is a normal state after a refused call.
    if (!fs::exists(jobs_root())) return out;
    for (const auto& entry : fs::directory_iterator(jobs_root())) {
      auto job = jobs::job_store_load(jobs::JobStore{jobs_root()}, entry.path().filename().string());
      EXPECT_TRUE(job.has_value()) << entry.path();
      if (job) out.push_back(std::move(*job));
    }
    return out;
  }
  // What every job of the owner shows in place of the assistant's goal and label.
  void expect_placeholders(const jobs::Job& job) const {
    EXPECT_EQ(job.goal, kPlaceholderGoal);
    EXPECT_EQ(job.label, "Owner request");
    EXPECT_EQ(job.summary, "Owner-authorized background request");
    EXPECT_EQ(zorvik::test::read_text_file(jobs_root() / job.id / "goal.md"), kPlaceholderGoal);
  }
};

TEST_F(OwnerJobs, AJobCreatedInTheOwnersTurnWorksFromTheOwnersSealedWords) {
  const std::string owner_text = "Write my weekly report from the notes folder, please.";
  // The plan calls jobs.create with a goal and label that differ from the owner's words. Any trace
  // of them in the stored job or in the next model request would show that the assistant's wording
  // got through.
  proxy.script({
      {R"({"disposition":"requires_tools","toolCalls":[{"tool":"jobs.create",)"
       R"("args":{"goal":"assistant paraphrase of the report","label":"report"},"why":"Start the job."}]})"},
      {kRespond},
      {answer("The report job is started.")},
  });
  static const TurnLoopServices services = agent::broker_turn_services(test::program_broker());
  auto result = execute_agent_session_turn(desktop_turn(owner_text, "turn-owner-job"), services);
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "The report job is started.");

  const auto made = stored_jobs();
  ASSERT_EQ(made.size(), 1u);
  const jobs::Job& job = made[0];
  expect_placeholders(job);
  EXPECT_EQ(job.status, jobs::JobStatus::pending);
  const auto requests = proxy.model_requests();
  // The request at index 1 is the one made after the tool ran, so it is where the tool's result
  // reaches the model. The size check must stop the test before that index is used.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests[1].contains(std::string(kPlaceholderGoal))) << "the tool's result shows the placeholder";
  EXPECT_FALSE(requests[1].contains("assistant paraphrase")) << requests[1].user;

  const auto mandates = audit_of("agent.mandate.checked");
  ASSERT_EQ(mandates.size(), 1u);
  // The audit entry is where the test learns the limits of the turn's own grant, which it did not
  // mint itself. The job's grant must carry over the same use limit and expiry.
  const Json& parent = mandates[0]["details"];
  ASSERT_TRUE(job.requestGrant.has_value());
  EXPECT_EQ(job.requestGrant->jobId, job.id);
  EXPECT_EQ(job.requestGrant->useLimit, parent["requestUseLimit"].get<std::uint32_t>());
  EXPECT_EQ(job.requestGrant->expiresAtMs, parent["requestExpiresAtMs"].get<std::uint64_t>());
  EXPECT_EQ(job.authorizationSourceSha256, sha256_hex_text(owner_text));
  EXPECT_EQ(job.requestGrant->sourceMessageSha256, sha256_hex_text(owner_text));
  auto source = jobs::open_owner_job_source(job);
  ASSERT_TRUE(source.has_value()) << source.error().message;
  EXPECT_EQ(*source, owner_text);
}

// Skips the model and calls the broker's routing directly with a parent grant minted here, so that
// a test can alter one input of the call and leave the others valid. The standing grant has to be
// signed and published before a parent grant is issued from it, which SetUp does.
class AuthorizedJobsCreate : public OwnerJobs {
 protected:
  authority::StandingGrantRecord standing;
  const std::string owner_text = "Tidy my downloads folder tonight.";
  // A member and not a literal at the call, because route passes its address in the call's grants.
  const std::string principal = "desktop:owner";
  std::optional<toolkit::HostPin> pin;

  void SetUp() override {
    OwnerJobs::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so without
    // this check the lines below would run on a half-prepared home.
    if (IsSkipped() || HasFatalFailure()) return;
    standing = active_grant();
    // Dated one second back so that it precedes every request grant minted from it. The time is
    // set before signing, so that the signature is made over the record as it is published.
    standing.issuedAtMs = now_unix_ms() - 1000;
    authority::sign_standing_grant(standing, identity);
    publish(standing);
    auto established = toolkit::establish_read_only_host_pin();
    ASSERT_TRUE(established.has_value()) << established.error().message;
    pin = std::move(*established);
  }
  // Mints the grant a turn would hold for owner_text, with a lifetime of five minutes (300,000 ms)
  // and the given number of uses. The digest ties it to the exact text, which is why altering one
  // character later makes the call fail. If minting fails, the expectation records it and an empty
  // grant is returned, since this function cannot leave through an ASSERT.
  authority::RequestGrant parent_grant(std::uint32_t use_limit) const {
    authority::RequestGrantIssue issue;
    issue.owner_principal = principal;
    issue.binding_generation = standing.grantId;
    issue.turn_id = "turn-parent";
    issue.source_message_digest = sha256_hex_text(owner_text);
    issue.requested_scopes = {"routine.local"};
    issue.requested_targets = {"word:downloads"};
    const std::uint64_t now = now_unix_ms();
    issue.expiry_ms = now + 300'000;
    issue.use_limit = use_limit;
    auto minted = authority::issue_request_grant(standing, issue, now);
    EXPECT_TRUE(minted.has_value()) << minted.error().code << ": " << minted.error().message;
    return minted.value_or(authority::RequestGrant{});
  }

  // The call as routing sees it; the use index is offset + (sequence - base).
  struct Dispatch {
    // Borrowed, like the standing pointer below: both grants must outlive the Dispatch.
    const authority::RequestGrant* parent = nullptr;
    std::string text;
    std::string binding;
    std::uint32_t use_offset = 0;
    std::uint32_t sequence = 1;
    std::uint64_t now_ms = 0;
    const authority::StandingGrantRecord* standing = nullptr;
  };
  // The valid baseline. Offset 0 and sequence 1 give use index 0, and the binding is the standing
  // grant's id. The initialisers are positional, so they must follow the order of the fields.
  Dispatch dispatch(const authority::RequestGrant& parent) const {
    return Dispatch{&parent, owner_text, standing.grantId, 0, 1, now_unix_ms(), &standing};
  }
  Result<Json> route(const Dispatch& d, const Json& args) const {
    broker::LocalToolInvocation invocation;
    invocation.tool_name = "jobs.create";
    invocation.args = args;
    invocation.sequence = d.sequence;
    broker::RouteInput in;
    in.pin = &*pin;
    in.invocation = &invocation;
    in.tenant_id = std::string(authority::kTenant);
    in.grants = authority::CallGrants{d.standing, d.parent, &principal, &d.binding, &d.text};
    in.request_use_offset = d.use_offset;
    in.request_use_base_sequence = 1;
    in.now_ms = d.now_ms;
    // The route input points at this function's locals, the fixture and the Dispatch, so it is
    // used up within this statement and just the result leaves.
    return broker::route_tool_call(in, app::program_tool_table()).result;
  }
};

TEST_F(AuthorizedJobsCreate, TheJobRecordsTheDerivedGrantTheCallsUseAndTheSealedSource) {
  // With 20 uses allowed, the use index of 5 reached below is within the limit. The refusal test
  // reaches the same index under a limit of 5.
  const authority::RequestGrant parent = parent_grant(20);
  Dispatch d = dispatch(parent);
  d.use_offset = 3;
  d.sequence = 3;  // two calls after the base: use index 5
  auto output = route(d, {{"goal", "something else entirely"}, {"label", "my label"}, {"chatId", "chat-7"}});
  ASSERT_TRUE(output.has_value()) << output.error().code << ": " << output.error().message;

  const auto made = stored_jobs();
  ASSERT_EQ(made.size(), 1u);
  const jobs::Job& job = made[0];
  EXPECT_EQ(*output, (Json{{"job",
                            {{"id", job.id},
                             {"status", "pending"},
                             {"goal", std::string(kPlaceholderGoal)},
                             {"label", "Owner request"}}}}));
  expect_placeholders(job);
  EXPECT_EQ(job.chatId, "chat-7");
  EXPECT_EQ(job.authorizationUseOffset, 5u);
  EXPECT_EQ(job.authorizationOwnerPrincipal, principal);
  EXPECT_EQ(job.authorizationBindingGeneration, parent.bindingGeneration);
  // Despite the field's name, the value kept here is the parent's root grant id.
  EXPECT_EQ(job.authorizationOriginMessageId, parent.rootGrantId);
  EXPECT_EQ(job.authorizationSourceSha256, parent.sourceMessageSha256);
  ASSERT_TRUE(job.requestGrant.has_value());
  const authority::RequestGrant& derived = *job.requestGrant;
  EXPECT_EQ(derived.jobId, job.id);
  EXPECT_EQ(derived.useLimit, parent.useLimit);
  EXPECT_EQ(derived.expiresAtMs, parent.expiresAtMs);
  // The job gets a grant of its own, with a new id and bound to the job, but with no more uses and
  // no longer life than the parent has.
  EXPECT_NE(derived.requestGrantId, parent.requestGrantId);
  const authority::RequestGrantUse use{
      principal, standing.grantId, parent.turnId, std::string_view(job.id), parent.sourceMessageSha256, 0};
  auto verified = authority::verify_request_grant(derived, standing, use, now_unix_ms());
  EXPECT_TRUE(verified.has_value()) << verified.error().code << ": " << verified.error().message;
  auto source = jobs::open_owner_job_source(job);
  ASSERT_TRUE(source.has_value()) << source.error().message;
  EXPECT_EQ(*source, owner_text);
  // The call's own arguments do not contain "Tidy", so finding it in the state file could only
  // mean that the owner's text was written there in the clear.
  EXPECT_EQ(zorvik::test::read_text_file(jobs_root() / job.id / "state.json").find("Tidy"), std::string::npos)
      << "the owner's words are stored sealed only";
}

TEST_F(AuthorizedJobsCreate, EveryRefusalComesBeforeTheJobIsStored) {
  const authority::RequestGrant parent = parent_grant(5);
  struct Case {
    std::string name;
    std::function<void(Dispatch&)> change;
    std::string message;
  };
  // Each case spoils one input of an otherwise valid call. The parent allows 5 uses, counted from
  // zero, so indexes 0 to 4 pass and 5 is refused. The expiry is exclusive too: a call at exactly
  // expiresAtMs is already too late.
  const std::vector<Case> cases = {
      {"owner text differs by one character", [](Dispatch& d) { d.text.back() = '!'; },
       "job authorization source text does not match the verified owner digest"},
      {"use offset at the parent's limit", [](Dispatch& d) { d.use_offset = 5; },
       "parent owner authorization has no remaining lifetime or uses"},
      {"two calls past the base reach the limit",
       [](Dispatch& d) {
         // Offset 3 plus sequence 3 minus base 1 gives index 5, which equals the limit although
         // neither number reaches it alone.
         d.use_offset = 3;
         d.sequence = 3;
       },
       "parent owner authorization has no remaining lifetime or uses"},
      {"dispatched at the parent's expiry", [&](Dispatch& d) { d.now_ms = parent.expiresAtMs; },
       "parent owner authorization has no remaining lifetime or uses"},
      {"native binding no longer active", [](Dispatch& d) { d.binding = "another-generation"; },
       "owner binding is stale: request_binding_stale"},
      {"goal of blanks", [](Dispatch&) {}, "goal is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch d = dispatch(parent);
    c.change(d);
    // The goal is an argument and not part of the Dispatch, so the blank goal is chosen by the
    // case's name. If the case is renamed, this comparison must change with it, or the call goes
    // out with a valid goal and is accepted.
    auto refused = route(d, {{"goal", c.name == "goal of blanks" ? "   " : "tidy"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error("invalid", c.message));
    EXPECT_TRUE(stored_jobs().empty());
  }

  // The standing grant rotated since the turn was admitted: the derivation refuses.
  authority::StandingGrantRecord rotated = active_grant(2);
  // Half a second back is still later than the first grant's issue time, which was set a full
  // second before an earlier reading of the clock.
  rotated.issuedAtMs = now_unix_ms() - 500;
  authority::sign_standing_grant(rotated, identity);
  publish(rotated);
  // The dispatch still carries the fixture's first standing grant and its id, as a turn admitted
  // before the rotation would. The published grant is now the other one, and that mismatch is what
  // must be refused.
  auto stale = route(dispatch(parent), {{"goal", "tidy"}});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "invalid");
  EXPECT_TRUE(stale.error().message.starts_with("derive job authorization: ")) << stale.error().message;
  EXPECT_TRUE(stored_jobs().empty());
}

}  // namespace
}  // namespace zorvik::engine
