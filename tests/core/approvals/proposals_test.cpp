// The owner's decisions on held material calls, against real held calls, a real ledger, a fresh
// native authority from the loopback web API and the audit log: the review, execute and deny
// state machine with what the waiting turn receives and the ledger records, racing executes, the expiry under a frozen
// clock, the re-verification's refusals, the effect whose closing audit failed, and a sensitive
// fill whose typed value appears nowhere.
#include "core/approvals/proposals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "core/approvals/approvals_fixture.h"
#include "core/approvals/commands.h"
#include "core/broker/broker.h"
#include "core/broker/catalog.h"
#include "core/broker/tool_routing.h"
#include "core/foundation/input_halt.h"
#include "core/ledger/ledger_fixture.h"
#include "support/command_rows.h"
#include "support/program_tools.h"

namespace zorvik::approvals {
namespace {

namespace fs = std::filesystem;

// Taken from the broker's own constant, so the comparison follows the placeholder if its text
// changes.
const std::string kRedacted(broker::kMaskedArgument);

// Input is refused while an approval prompt is open, so a refusal is read here as an open prompt.
bool prompt_open() { return !foundation::ensure_input_permitted().has_value(); }

class ProposalsTest : public ApprovalsHome {
 protected:
  fs::path ledger_path() const { return data() / "local-tool-broker" / "v1" / "ledger.sqlite3"; }
  // How many records the tool ledger holds; none before its first call.
  int ledger_count() const {
    // The database file appears with the first call, so a missing file has to count as zero before
    // the command line tool is asked to query it.
    if (!fs::exists(ledger_path())) return 0;
    // The tool's output ends in a newline; stoi stops at the first character that is not a digit.
    return std::stoi(test::sqlite3_cli(ledger_path(), "SELECT count(*) FROM audit_events;"));
  }
  // The records after the first `from`, in order, as "outcome:summaryCode".
  std::string ledger_records_after(int from) const {
    // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit. With `from` at 5, the first
    // five records are skipped and the rest are joined with commas in row order. The output ends
    // in a newline, which the expected text must include.
    return test::sqlite3_cli(ledger_path(),
                             "SELECT group_concat(outcome || ':' || json_extract(record_json, "
                             "'$.summaryCode'), ',') FROM (SELECT outcome, record_json FROM "
                             "audit_events ORDER BY rowid LIMIT -1 OFFSET " +
                                 std::to_string(from) + ");");
  }
};

// One step of the owner and what it answers: "ok", an error code, or "denied:<flag>".
std::string run_step(const std::string& step, const std::string& id, std::vector<std::string>& challenges,
                     const broker::ApprovalEnvironment& env) {
  // Each successful review appends its challenge, so a later step can use the newest one or
  // deliberately go back to the first.
  if (step == "begin") {
    auto review = material_approval_begin(zorvik::test::program_broker(), id, env);
    if (!review) return review.error().code;
    challenges.push_back((*review)["challenge"].get<std::string>());
    return "ok";
  }
  if (step == "deny") {
    auto denied = material_approval_deny(zorvik::test::program_broker(), id);
    // Denying a call that is already decided is not an error: it succeeds with the flag false.
    return denied ? "denied:" + std::string((*denied)["denied"].get<bool>() ? "true" : "false") : denied.error().code;
  }
  // Stays empty when no review has taken place, which is how an execute without any review is
  // played.
  std::string challenge;
  if (step == "execute" && !challenges.empty()) challenge = challenges.back();
  if (step == "execute-first" && !challenges.empty()) challenge = challenges.front();
  // As long as a real challenge, so it is refused for its value and not for its length.
  if (step == "execute-wrong") challenge = std::string(48, '0');
  auto ran = material_approval_execute(zorvik::test::program_broker(), id, challenge, std::nullopt, env);
  return ran ? "ok" : ran.error().code;
}

// Each case holds a call of its own, plays the owner's steps and then compares four records: the
// decision kept for the turn, the audit lines, the file on disk and the ledger.
TEST_F(ProposalsTest, ReviewExecuteAndDenyFollowTheStateMachineAndTheWaitingTurnLearnsTheOutcome) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> answers;
    std::string decision;
    std::vector<std::string> audits;
    bool deleted = false;
  };
  // The broker's records of a call held through its entry, and of the approved call it runs.
  const std::string held = "attempted:dispatch_attempted,awaiting_approval:approval_required";
  // Starts with a comma because it is appended to the records of the hold, which the query returns
  // joined in one string.
  const std::string ran =
      ",attempted:dispatch_attempted,intent_persisted:dispatch_authorized,completed:dispatch_completed";
  // A refused execute is final. In "wrong_challenge" the right challenge comes one step too late
  // and finds no proposal, and in "never_reviewed" the review that follows finds none either. In
  // "second_review" the newer challenge replaces the first, so presenting the first counts as a
  // wrong one.
  const std::vector<Case> cases = {
      {"approved",
       {"begin", "execute", "execute"},
       {"ok", "ok", "approval_not_found"},
       "executed",
       {"challenge_issued:challenge_issued", "satisfied:owner_confirmed_card", "consumed:effect_completed"},
       true},
      {"never_reviewed",
       {"execute", "begin"},
       {"approval_challenge_invalid", "approval_not_found"},
       "failed:approval_challenge_invalid",
       {"denied:challenge_expired"}},
      {"second_review",
       {"begin", "begin", "execute-first"},
       {"ok", "ok", "approval_challenge_invalid"},
       "failed:approval_challenge_invalid",
       {"challenge_issued:challenge_issued", "challenge_issued:challenge_issued",
        "denied:challenge_invalid_or_consumed"}},
      {"wrong_challenge",
       {"begin", "execute-wrong", "execute"},
       {"ok", "approval_challenge_invalid", "approval_not_found"},
       "failed:approval_challenge_invalid",
       {"challenge_issued:challenge_issued", "denied:challenge_invalid_or_consumed"}},
      {"denied",
       {"begin", "deny", "execute", "deny"},
       {"ok", "denied:true", "approval_not_found", "denied:false"},
       "denied",
       {"challenge_issued:challenge_issued", "denied:user_denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the hold, because the hold's own two records belong to the expected text. The
    // audit mark below is taken after it, so that only the owner's steps are compared.
    const int ledger_mark = ledger_count();
    const std::string id = hold_delete(c.name + ".txt", "turn-" + c.name);
    ASSERT_EQ(id.size(), 64u);
    const std::size_t audit_mark = audit_lines().size();
    std::vector<std::string> challenges;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(run_step(c.steps[i], id, challenges, env), c.answers[i]) << "step " << i << " " << c.steps[i];
      // A review opens the approval prompt; every execute and deny closes it.
      if (c.steps[i] == "begin" && c.answers[i] == "ok") {
        EXPECT_TRUE(prompt_open());
      }
      if (c.steps[i] != "begin") {
        EXPECT_FALSE(prompt_open());
      }
    }
    // Only "second_review" collects two challenges; they must differ, or the first would still be
    // accepted.
    if (challenges.size() == 2) {
      EXPECT_NE(challenges[0], challenges[1]);
    }
    for (const std::string& challenge : challenges) EXPECT_EQ(challenge.size(), 48u);
    // Checked after the last step, so a late attempt answered with "approval_not_found" must not
    // have overwritten the first decision.
    EXPECT_EQ(decision_of(id), c.decision);
    EXPECT_EQ(step_up_audits(audit_mark), c.audits);
    EXPECT_EQ(fs::exists(home.path() / (c.name + ".txt")), !c.deleted);
    // Nothing but the approved run adds to the ledger after the hold; a refused or denied
    // decision is the audit log's alone.
    EXPECT_EQ(ledger_records_after(ledger_mark), held + (c.deleted ? ran : "") + "\n");
  }
  // Of the five cases only "approved" reaches the delete, so the count over the whole loop is 1.
  EXPECT_EQ(deletions.load(), 1);
  // Step-up denials are warnings, every other step-up line is information.
  for (const Json& line : audit_lines()) {
    const std::string kind = line["kind"];
    if (kind.starts_with("agent.step_up.")) {
      EXPECT_EQ(line["severity"], kind.ends_with("denied") ? "warn" : "info") << kind;
    }
  }
}

TEST_F(ProposalsTest, TheListShowsTheReviewRecordWithSecretArgumentsRedacted) {
  const std::string id = hold_delete("listed.txt", "turn-list");
  OrderedJson views = material_approval_list(zorvik::test::program_broker(), env);
  ASSERT_EQ(views.size(), 1u);
  const OrderedJson& view = views[0];
  EXPECT_EQ(view["proposalId"], id);
  // The proposal id is the digest of the invocation, so both fields carry the same value.
  EXPECT_EQ(view["invocationSha256"], id);
  EXPECT_EQ(view["toolName"], "files.deletePermanent");
  EXPECT_EQ(view["actionLabel"], "Permanently delete files");
  EXPECT_EQ(view["summary"], "Permanently delete '~/listed.txt'");
  EXPECT_EQ(view["arguments"], OrderedJson({{"path", "~/listed.txt"}}));
  EXPECT_EQ(view["autoApprovable"], true);
  EXPECT_EQ(view["turnId"], "turn-list");
  EXPECT_TRUE(view["hostFacts"].is_object());
  EXPECT_EQ(view["hostFactsSha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(view["tenantId"], std::string(authority::kTenant));
  // The ordered JSON type keeps insertion order, so this fixes which field comes first in the
  // record and not just that it exists.
  EXPECT_EQ(view.begin().key(), "proposalId");
  EXPECT_EQ(view["reviewedFacts"],
            "Reviewed target: '" + fs::canonical(home.path() / "listed.txt").string() + "', a file of 8 bytes");
}

// The page's rows answer for the broker handed in with their call, and without one they refuse
// rather than reach for another.
TEST_F(ProposalsTest, TheCommandRowsAnswerForTheBrokerHandedInWithTheCall) {
  const std::string id = hold_delete("handed.txt", "turn-handed");
  foundation::ProgramServices program;
  program.broker = &zorvik::test::program_broker();
  // Has an empty tool table and holds no call. If a row used the program's broker instead of this
  // one, its list would contain the call held above.
  broker::Broker own{toolkit::ToolTable()};
  foundation::ProgramServices other;
  other.broker = &own;
  const auto list = [](const foundation::ProgramServices* services) {
    return test::call_command_row(kCommandRows, "material_approval_list", Json::object(), "main", services);
  };
  auto listed = list(&program);
  ASSERT_TRUE(listed) << listed.error().dump();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["proposalId"], id);
  auto elsewhere = list(&other);
  ASSERT_TRUE(elsewhere) << elsewhere.error().dump();
  EXPECT_TRUE(elsewhere->empty());
  auto refused = list(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["kind"], "unavailable");
}

// Approved, the deletion runs the broker's own executor: the reviewed file is gone and the
// turn receives the tool's output.
TEST_F(ProposalsTest, AnApprovedPermanentDeleteRunsTheBrokersOwnExecutor) {
  const std::string id = hold_delete("approved.txt", "turn-real");
  // Removed after the hold and before the review, so the call is held as in the other tests but
  // runs the real executor. Teardown resets the optional again, which does nothing when it is
  // empty.
  played_delete.reset();
  auto review = material_approval_begin(zorvik::test::program_broker(), id, env);
  ASSERT_TRUE(review) << review.error().code << ": " << review.error().message;
  auto ran = material_approval_execute(zorvik::test::program_broker(), id, (*review)["challenge"].get<std::string>(),
                                       std::nullopt, env);
  ASSERT_TRUE(ran) << ran.error().code << ": " << ran.error().message;
  EXPECT_EQ(decision_of(id), "executed");
  EXPECT_FALSE(fs::exists(home.path() / "approved.txt"));
  // Converting to Json puts the keys in sorted order, so the three fields can be searched as one
  // piece of text. The path is resolved with weakly_canonical because the file is gone by now and
  // canonical would throw.
  const std::string answer = Json(*ran).dump();
  EXPECT_NE(answer.find(R"("entriesRemoved":1,"kind":"file","path":")" +
                        fs::weakly_canonical(home.path() / "approved.txt").string() + "\""),
            std::string::npos)
      << answer;
}

// The assistant names the target through a link; the card shows what the broker resolved, not
// the assistant's words alone.
TEST_F(ProposalsTest, TheCardShowsTheResolvedTargetOfAPathThroughALink) {
  const test::TempDir outside;
  fs::create_directory_symlink(outside.path(), home.path() / "etclink");
  hold_delete("etclink/passwd", "turn-link");  // writes its 8 bytes through the link
  OrderedJson views = material_approval_list(zorvik::test::program_broker(), env);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["summary"], "Permanently delete '~/etclink/passwd'");
  // The temporary folder is resolved too, since its own path may lead through a link and the card
  // shows the final location.
  EXPECT_EQ(views[0]["reviewedFacts"],
            "Reviewed target: '" + fs::canonical(outside.path()).string() + "/passwd', a file of 8 bytes");
}

TEST_F(ProposalsTest, RacingExecutesOfOneProposalRunItOnce) {
  const std::string id = hold_delete("raced.txt", "turn-race");
  auto review = material_approval_begin(zorvik::test::program_broker(), id, env);
  ASSERT_TRUE(review) << review.error().message;
  const std::string challenge = (*review)["challenge"];
  constexpr int kOwners = 6;
  // Holds the threads back until all six have arrived, so that their executes overlap instead of
  // running one after another.
  std::latch start(kOwners);
  std::atomic<int> ran{0};
  std::atomic<int> not_found{0};
  std::vector<std::thread> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.emplace_back([&] {
      start.arrive_and_wait();
      auto outcome = material_approval_execute(zorvik::test::program_broker(), id, challenge, std::nullopt, env);
      if (outcome)
        ++ran;
      else if (outcome.error().code == "approval_not_found")
        ++not_found;
    });
  }
  for (auto& owner : owners) owner.join();
  EXPECT_EQ(ran.load(), 1);
  // The winner consumes the proposal before its call runs, so the other five find nothing to
  // decide. They must not be told that their challenge is wrong, because all six present the right
  // one.
  EXPECT_EQ(not_found.load(), kOwners - 1);
  // The missing file alone would not prove a single run, since deleting it again raises no error
  // in the played tool; the counter does.
  EXPECT_EQ(deletions.load(), 1);
  EXPECT_FALSE(fs::exists(home.path() / "raced.txt"));
}

TEST_F(ProposalsTest, AProposalAtItsExpiryIsListedButNeitherReviewedNorRun) {
  const std::string id = hold_delete("late.txt", "turn-late");
  const std::uint64_t expires = material_approval_list(zorvik::test::program_broker(), env)[0]["expiresAtMs"];
  // The clock is set to exactly the expiry time. At that moment the list still includes the
  // proposal while a review already refuses it, so the two limits differ by one millisecond.
  frozen_ms = expires;
  ASSERT_EQ(material_approval_list(zorvik::test::program_broker(), env).size(), 1u)
      << "a proposal expiring this very moment is still listed";
  auto review = material_approval_begin(zorvik::test::program_broker(), id, env);
  ASSERT_FALSE(review);
  EXPECT_EQ(review.error(), (Error{"approval_expired", "That material proposal expired before review."}));
  // The clock has not moved since the list above returned 1, so it was the refused review that
  // removed the proposal.
  EXPECT_EQ(material_approval_list(zorvik::test::program_broker(), env).size(), 0u);
  EXPECT_EQ(decision_of(id), "none") << "the waiting turn learns of it at its own deadline";
  EXPECT_EQ(step_up_audits().back(), "expired:proposal_expired");
  EXPECT_FALSE(prompt_open());

  // Reviewed in time, executed once its challenge ran out with the proposal.
  frozen_ms = 0;
  const std::string later = hold_delete("later.txt", "turn-later");
  ASSERT_TRUE(material_approval_begin(zorvik::test::program_broker(), later, env));
  // The limit is read from the held entry itself, so the clock can be set to the exact millisecond
  // at which the challenge runs out.
  const auto reviewed = broker::test_seams::held_entry(test::program_broker().held_calls(), later);
  ASSERT_TRUE(reviewed && reviewed->challenge);
  const std::uint64_t later_expires = reviewed->challenge_expires_at_ms;
  const std::string stored = *reviewed->challenge;
  frozen_ms = later_expires;
  auto ran = material_approval_execute(zorvik::test::program_broker(), later, stored, std::nullopt, env);
  ASSERT_FALSE(ran);
  // The code is the same as for a wrong challenge; the audit reason "challenge_expired" is what
  // tells the two apart.
  EXPECT_EQ(ran.error().code, "approval_challenge_invalid");
  EXPECT_EQ(step_up_audits().back(), "denied:challenge_expired");
  // Unlike the expired review above, a failed execute records a decision, so the waiting turn
  // receives the failure.
  EXPECT_EQ(decision_of(later), "failed:approval_challenge_invalid");
  EXPECT_TRUE(fs::exists(home.path() / "later.txt"));
}

TEST_F(ProposalsTest, AProposalThatNoLongerBindsOrCannotRunIsRefusedAfterTheRightChallenge) {
  struct Case {
    std::string name;
    // Alters the held entry after the review, so the challenge is still right and the refusal has
    // to come from the checks that follow it.
    std::function<void(broker::PendingProposalEntry&)> change;
    std::string code;
    std::vector<std::string> audits;
  };
  const std::vector<Case> cases = {
      {"facts",
       [](auto& e) { e.proposal.host_facts_sha256 = std::string(64, '0'); },
       "approval_binding_invalid",
       {"denied:captured_host_facts_mismatch"}},
      {"device",
       [](auto& e) { e.proposal.device_id = "another-device"; },
       "approval_binding_invalid",
       {"denied:initiating_identity_mismatch"}},
      {"session",
       [](auto& e) { e.invocation.broker_session_id = "another-session"; },
       "approval_binding_invalid",
       {"denied:initiating_authority_or_invocation_mismatch"}},
      // A tool generic approval never runs is refused after the re-verification, without an effect.
      {"restart",
       [](auto& e) { e.proposal.tool_name = "runtime.restart"; },
       "approval_scope_denied",
       {"satisfied:owner_confirmed_composer", "denied:approval_scope_denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = hold_delete(c.name + ".txt", "turn-bind-" + c.name);
    std::string challenge;
    {
      auto review = material_approval_begin(zorvik::test::program_broker(), id, env);
      ASSERT_TRUE(review);
      challenge = (*review)["challenge"];
      ASSERT_TRUE(broker::test_seams::change_held_entry(test::program_broker().held_calls(), id, c.change));
    }
    // Taken after the review, so its "challenge_issued" line is not among the audits compared.
    const std::size_t mark = audit_lines().size();
    // The last text but one names where the owner confirmed. It is trimmed and ends up in the
    // audit reason: " composer " gives "owner_confirmed_composer", and no value gives
    // "owner_confirmed_card". Only the "restart" case gets far enough to write it.
    auto ran = material_approval_execute(zorvik::test::program_broker(), id, challenge, " composer ", env);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, c.code);
    EXPECT_EQ(decision_of(id), "failed:" + c.code);
    EXPECT_EQ(step_up_audits(mark), c.audits);
    EXPECT_TRUE(fs::exists(home.path() / (c.name + ".txt")));
    EXPECT_TRUE(material_approval_list(zorvik::test::program_broker(), env).empty()) << "the proposal was consumed";
  }
  EXPECT_EQ(deletions.load(), 0);
}

TEST_F(ProposalsTest, AnEffectWhoseClosingAuditFailsIsReportedAsHappenedNotAsAFailure) {
  const std::string id = hold_delete("gone.txt", "turn-gone");
  auto review = material_approval_begin(zorvik::test::program_broker(), id, env);
  ASSERT_TRUE(review);
  // Breaks the log from inside the delete, after the file is gone. The audit line before the
  // effect has been written by then, and the one that closes it cannot be.
  during_delete = [this] { break_audit_log(); };
  auto ran = material_approval_execute(zorvik::test::program_broker(), id, (*review)["challenge"].get<std::string>(),
                                       std::nullopt, env);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, "effect_outcome_unknown");
  EXPECT_EQ(ran.error().message,
            "the effect happened but its step-up audit failed: audit_unavailable; automatic retry is forbidden");
  // The turn gets the same code as the owner. A plain failure would suggest that the call may be
  // tried again, although the file has already been deleted.
  EXPECT_EQ(decision_of(id), "failed:effect_outcome_unknown");
  EXPECT_FALSE(fs::exists(home.path() / "gone.txt"));
}

TEST_F(ProposalsTest, ABrokenAuditLogFailsTheCommandsThatMustWriteIt) {
  const std::string id = hold_delete("kept.txt", "turn-kept");
  // The call is held before the log breaks, so the review is the first step here to meet the
  // failure.
  break_audit_log();
  auto review = material_approval_begin(zorvik::test::program_broker(), id, env);
  ASSERT_FALSE(review);
  EXPECT_EQ(review.error(), (Error{"audit_unavailable", "material step-up audit failed: io_failed"}));
  EXPECT_FALSE(prompt_open()) << "a review whose audit failed closes the prompt again";
  // The denial still finds the proposal, so the failed review did not consume it.
  auto denied = material_approval_deny(zorvik::test::program_broker(), id);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, "audit_unavailable");
  EXPECT_EQ(decision_of(id), "denied") << "the denial stands although its audit line failed";
}

// Every file under the folder that holds the bytes, as paths relative to it.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& bytes) {
  // The search is for the exact bytes, so it finds a value stored as plain text but not one that
  // was encoded or hashed.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders and other special entries have no contents to read as a stream.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str().find(bytes) != std::string::npos) found.push_back(fs::relative(entry.path(), folder).string());
  }
  return found;
}

TEST_F(ProposalsTest, TheValueASensitiveFillTypesIsNeverShownLoggedOrStored) {
  // Distinctive enough that a match in any output or file can only come from this call.
  const std::string secret = "hunter2-Sekret-7731";
  const std::string id = hold_sensitive_fill(secret, "turn-fill");
  ASSERT_EQ(id.size(), 64u);
  // Collects what each command returns, the error message included, so that one search at the end
  // covers all of it.
  std::string shown = material_approval_list(zorvik::test::program_broker(), env).dump();
  auto review = material_approval_begin(zorvik::test::program_broker(), id, env);
  ASSERT_TRUE(review) << review.error().message;
  shown += review->dump();
  EXPECT_EQ((*review)["arguments"]["text"], kRedacted);
  // The other argument stays readable, so the masking applies to the typed text and not to the
  // arguments as a whole.
  EXPECT_EQ((*review)["arguments"]["ref"], 2);
  // The run goes through the whole road and ends where this build has no browser page to check
  // the field against: refused before anything was typed.
  auto ran = material_approval_execute(zorvik::test::program_broker(), id, (*review)["challenge"].get<std::string>(),
                                       std::nullopt, env);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, "invalid_args");
  shown += ran.error().message;
  // Read from the start of the log without a mark, because placing the fill directly into the held
  // calls writes no step-up line.
  EXPECT_EQ(step_up_audits(), (std::vector<std::string>{"challenge_issued:challenge_issued",
                                                        "satisfied:owner_confirmed_card", "denied:invalid_args"}));
  EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  // Searched after the run has ended, so files written during the review and the refused execute
  // are covered as well.
  EXPECT_EQ(files_holding(data(), secret), std::vector<std::string>{});
  EXPECT_EQ(files_holding(xdg.path(), secret), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvik::approvals
