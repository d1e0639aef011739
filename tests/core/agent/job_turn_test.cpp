// A job's plan step as a turn, with a stand-in engine: the step prompt with and without the
// inherited context, the session and ingress, the owner authority a fully bound job carries (and
// its request-use offset), the internal turn of a job that is not fully bound, the outcome of a
// turn that completed or failed, and a sealed source that does not open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/agent/job_turn.h"
#include "core/authority/grant_home.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"

namespace zorvik::agent {
namespace {

const std::string kOwnerText = "Collect the invoices from March.";
constexpr std::string_view kClosing =
    "\n\nExecute this step. Use tools as needed. When done, summarize what you produced in one sentence.";

class JobTurn : public authority::GrantHomeOf<::testing::Test> {
 protected:
  // Both variables are unset while a test runs, so values from the surrounding shell do not reach
  // the code under test.
  test::ScopedEnv no_backend{"QUILLMERE_AGENT_RUNTIME_BACKEND", std::nullopt};
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  std::vector<engine::AgentSessionTurn> turns;
  std::optional<Error> engine_failure;

  // The lambda reads engine_failure at each call, so a test can switch from success to failure
  // between two turns. The turn is recorded before that check, so failed turns are in the list
  // too.
  SessionTurnRunner runner() {
    return [this](engine::AgentSessionTurn turn) -> Result<engine::TurnResult> {
      turns.push_back(turn);
      if (engine_failure) return fail(*engine_failure);
      engine::TurnResult result;
      result.text = "Saved the invoices.";
      result.session_id = turn.session_id;
      result.terminal_state = "completed";
      return result;
    };
  }

  static jobs::Job plain_job() {
    jobs::Job job = jobs::job_new("file the invoices", jobs::JobClassification::multi_step_job,
                                  jobs::JobOrigin::user_chat, 1'800'000'000);
    // A fixed id replaces the one from job_new so that the expected session id can be written out
    // in full.
    job.id = "job_0123456789ab";
    return job;
  }
  // A job bound to the owner's words: grant, principal, generation, digest and a seal that opens.
  jobs::Job bound_job() const {
    jobs::Job job = plain_job();
    job.authorizationSourceSha256 = sha256_hex_text(kOwnerText);
    // The seal is bound to the job id and the digest through its associated data, so both must be
    // set before this call. Changing either afterwards leaves a seal that does not open.
    auto sealed = jobs::seal_host_state(
        kOwnerText, jobs::job_authorization_source_aad(job.id, *job.authorizationSourceSha256), identity);
    EXPECT_TRUE(sealed.has_value());
    // If sealing failed, the check above has already marked the test; an empty seal stands in so
    // that the helper never reads a missing value.
    job.authorizationSourceSealed = sealed.value_or(jobs::SealedText{});
    authority::RequestGrant grant;
    grant.requestGrantId = "rg-1";
    grant.jobId = job.id;
    job.requestGrant = grant;
    job.authorizationOwnerPrincipal = "owner:ana";
    job.authorizationBindingGeneration = "gen-4";
    return job;
  }
  static jobs::PlanStep step(std::vector<std::string> tools = {}) {
    return jobs::PlanStep{
        "s2", "Gather", "all March invoices in one folder", std::move(tools), jobs::StepStatus::pending, 1200};
  }
};

TEST_F(JobTurn, AnUnboundJobsStepRunsAsAnInternalTurnWithItsPrompt) {
  jobs::Job job = plain_job();
  // Two tools are offered and the outcome names only the first, files.write, so the order of the
  // list matters.
  auto outcome = run_delegated_job_turn(job, step({"files.write", "files.read"}), runner());
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(turns.size(), 1u);
  const std::string prompt =
      "[goal]\nfile the invoices\n\n[step s2]\nGather\n\nall March invoices in one folder" + std::string(kClosing);
  EXPECT_EQ(turns[0].prompt, prompt);
  EXPECT_EQ(turns[0].session_id, "task:job_0123456789ab");
  const engine::OwnerRequestProvenance& p = turns[0].provenance;
  EXPECT_EQ(p.ingress, engine::RequestIngress::scheduled);
  EXPECT_FALSE(p.carried_grant.has_value());
  // With no owner's words to point to, the source digest is taken over the prompt itself.
  EXPECT_EQ(p.source_message_sha256, sha256_hex_text(prompt));
  EXPECT_EQ(p.use_offset, 0u);
  EXPECT_EQ(*outcome,
            (jobs::StepOutcome{"s2", "files.write", "Gather", "Saved the invoices.", std::nullopt, 1200, 0, 0, true}));

  // A failed turn: no output, no tokens, the error's kind and message; an empty affinity list
  // is recorded as the model's own work.
  engine_failure = Error{"runtime_backend_unavailable", "unknown agent runtime backend: x"};
  auto failed = run_delegated_job_turn(job, step(), runner());
  // A failing engine still gives a value: an outcome whose last field is false and whose error
  // text joins kind and message.
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed,
            (jobs::StepOutcome{"s2", "model_only", "Gather", "",
                               "runtime_backend_unavailable: unknown agent runtime backend: x", 0, 0, 0, false}));
}

TEST_F(JobTurn, TheInheritedContextFollowsTheStepDetail) {
  jobs::Job job = plain_job();
  // The empty instruction list still gets its line, "instructions=" with nothing after it, so the
  // block has the same lines for every envelope tried here.
  job.contextEnvelope = jobs::JobContextEnvelope{"h1", "k2", "r3", {}, "planner", "m-5", true};
  EXPECT_EQ(job_inherited_context_block(job),
            "\n\n[inherited_context]\nhash=h1\nkernel=k2\nregistry=r3\ninstructions=\nrole=planner\nmodel=m-5\n"
            "governed=true");
  job.contextEnvelope->instructionIds = {"i1", "i2"};
  job.contextEnvelope->governedAction = false;
  ASSERT_TRUE(run_delegated_job_turn(job, step(), runner()));
  EXPECT_TRUE(
      turns.at(0).prompt.ends_with("in one folder\n\n[inherited_context]\nhash=h1\nkernel=k2\nregistry=r3\n"
                                   "instructions=i1,i2\nrole=planner\nmodel=m-5\ngoverned=false" +
                                   std::string(kClosing)));
}

TEST_F(JobTurn, ABoundJobsStepCarriesTheOwnersAuthorityAndItsUseOffset) {
  struct Case {
    std::uint32_t initial;
    std::uint32_t remaining;
    std::uint32_t offset;
    std::uint32_t expected;
  };
  // Row one has spent 5 - 3 = 2 iterations and the offset rises by 12, from 4 to 16, or six for
  // each. Row two has more left than it began with, which adds nothing. In row three 100 spent
  // iterations would add 600 at that rate and pass the 32-bit maximum, so the result stays at
  // 4294967295.
  for (const Case& c : {Case{5, 3, 4, 16}, Case{5, 7, 4, 4}, Case{100, 0, 4'294'967'000u, 4'294'967'295u}}) {
    SCOPED_TRACE(std::to_string(c.remaining));
    // The runner appends to the fixture's list, so it is emptied for each row or the size check
    // below would fail from the second row on.
    turns.clear();
    jobs::Job job = bound_job();
    job.budget.initialIterations = c.initial;
    job.budget.iterationsRemaining = c.remaining;
    job.authorizationUseOffset = c.offset;
    ASSERT_TRUE(run_delegated_job_turn(job, step(), runner()));
    ASSERT_EQ(turns.size(), 1u);
    const engine::OwnerRequestProvenance& p = turns[0].provenance;
    EXPECT_EQ(p.use_offset, c.expected);
    EXPECT_EQ(p.carried_grant, job.requestGrant);
    EXPECT_EQ(p.job_id, job.id);
    EXPECT_EQ(p.owner_principal_claim, "owner:ana");
    EXPECT_EQ(p.binding_generation, "gen-4");
    // The job holds these words only as a seal, so a match shows that it was opened. The digest
    // checked next covers these words and not the prompt, unlike that of an unbound job.
    EXPECT_EQ(p.current_owner_message, kOwnerText);
    EXPECT_EQ(p.source_message_sha256, sha256_hex_text(kOwnerText));
    EXPECT_EQ(p.ingress, engine::RequestIngress::scheduled);
    // The goal section carries the owner's words here, in place of the job's own "file the
    // invoices".
    EXPECT_TRUE(turns[0].prompt.starts_with("[goal]\n" + kOwnerText + "\n\n[step s2]"));
  }

  // Without its binding generation the job's step runs without the grant.
  turns.clear();
  // One missing field is enough: grant, seal and principal are still there, yet the step runs as
  // an internal turn, with the prompt's digest as its source.
  jobs::Job partial = bound_job();
  partial.authorizationBindingGeneration.reset();
  ASSERT_TRUE(run_delegated_job_turn(partial, step(), runner()));
  EXPECT_FALSE(turns.at(0).provenance.carried_grant.has_value());
  EXPECT_EQ(turns.at(0).provenance.source_message_sha256, sha256_hex_text(turns.at(0).prompt));
}

TEST_F(JobTurn, ASealThatDoesNotOpenRunsNoTurn) {
  jobs::Job job = bound_job();
  // The digest is replaced after sealing, so the associated data no longer matches. The call
  // answers with an error before the engine is reached; it does not fall back to an internal turn.
  job.authorizationSourceSha256 = sha256_hex_text("other words");
  auto outcome = run_delegated_job_turn(job, step(), runner());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(turns.empty());
}

}  // namespace
}  // namespace zorvik::agent
