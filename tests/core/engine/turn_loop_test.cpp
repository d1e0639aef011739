// Whole turns through the engine's entry against a scripted loopback model proxy (real TLS), a
// real native authority check, the owner's standing grant and the turn's signed evidence: the
// admission's refusal of a mismatched owner message, a plan refused three times that ends early
// and still answers, the renewal of an authority close to its expiry, and the answer's repair
// with and without Quorin routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "core/agent/broker_services.h"
#include "core/approvals/proposals.h"
#include "core/engine/plan_validation.h"
#include "core/engine/whole_turn_home.h"
#include "core/files/delete_target.h"
#include "core/mcp/loopback.h"
#include "support/mcp_reference_server.h"
#include "support/program_tools.h"

namespace zorvik::engine {
namespace {

// The services this program runs every turn with.
const TurnLoopServices& loop_broker_services() {
  // Built on the first call and shared by later ones, so the turns that use it run with the same
  // services. It is const: a test that needs one service changed, such as the expiry test with its
  // own clock, takes a separate TurnLoopServices and edits that.
  static const TurnLoopServices services = agent::broker_turn_services(test::program_broker());
  return services;
}

namespace fs = std::filesystem;
using authority::kTenant;

// Milliseconds since the epoch on the system clock, not the steady one, because the renewal test
// adds it to an authority lifetime and compares it with the expiresAtMs of an audit event.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

using TurnLoopTest = test::WholeTurnHome;
using test::answer;
using test::kPlanWithoutTools;
using test::kRespond;

// No model answers are scripted here: the turn has to be refused before its first model request,
// so the test checks the error, the one denial event, the absent evidence files and the empty
// request list.
TEST_F(TurnLoopTest, AMismatchedOwnerMessageIsRefusedAtAdmissionWithItsAuditLineAndNoEvidence) {
  AgentSessionTurn turn = desktop_turn("Delete the old backups", "turn-mismatch");
  // The captured message now differs from the prompt "Delete the old backups", and that difference
  // alone is what the admission has to catch. It must be set before the turn is moved into the
  // engine.
  capture_owner_message(turn.provenance, "Show me the old backups");

  auto result = execute_agent_session_turn(std::move(turn), loop_broker_services());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "request_authorization_current_message_mismatch");
  EXPECT_EQ(result.error().message,
            "The separately captured desktop-composer message does not match the current model message.");
  EXPECT_FALSE(result.error().details.has_value());

  const auto denied = audit_of("agent.intent_grant.denied");
  // An ASSERT, not an EXPECT, because the lines below index element 0 and would read past an empty
  // list.
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["severity"], "warning");
  EXPECT_EQ(denied[0]["surface"], "authorization");
  EXPECT_EQ(denied[0]["tenantId"], kTenant);
  const Json& details = denied[0]["details"];
  EXPECT_EQ(details["ingress"], "desktop_composer");
  EXPECT_EQ(details["reason"], "request_authorization_current_message_mismatch");
  EXPECT_TRUE(details["principalSha256"].is_null());
  // Each digest must be a string of 64 characters, the length of a SHA-256 in hex (32 bytes, two
  // characters each).
  for (const char* digest : {"deviceSha256", "turnSha256"}) {
    ASSERT_TRUE(details[digest].is_string()) << digest;
    EXPECT_EQ(details[digest].get<std::string>().size(), 64u) << digest;
  }
  // The turn id and device id appear only as digests.
  EXPECT_EQ(denied[0].dump().find("turn-mismatch"), std::string::npos);
  EXPECT_EQ(denied[0].dump().find(identity.device_id), std::string::npos);
  // Nothing was committed and no model was asked.
  EXPECT_FALSE(fs::exists(evidence_root() / "turn-mismatch.agent-session-accepted-v1.json"));
  EXPECT_FALSE(fs::exists(evidence_root() / "turn-mismatch.agent-session-terminal-v1.json"));
  EXPECT_TRUE(proxy.model_requests().empty());
  // The mandate event is absent too, so the refusal came before the mandate check that an admitted
  // turn records.
  EXPECT_TRUE(audit_of("agent.mandate.checked").empty());
}

// The proxy serves its script in order, so the three entries answer the plan, the reflection and
// the response. The later tests rely on the same order, and their indexes into model_requests()
// and model_calls follow it.
TEST_F(TurnLoopTest, AnAdmittedDesktopTurnAuditsItsMandateAndMintedGrantThenAnswers) {
  proxy.script({{kPlanWithoutTools}, {kRespond}, {answer("Hello, Ana.")}});
  auto result = execute_agent_session_turn(desktop_turn("Say hello", "turn-hello"), loop_broker_services());
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "Hello, Ana.");
  EXPECT_EQ(result->terminal_state, "completed");

  const auto mandate = audit_of("agent.mandate.checked");
  ASSERT_EQ(mandate.size(), 1u);
  EXPECT_EQ(mandate[0]["details"]["basis"], "explicit_full_control");
  EXPECT_EQ(mandate[0]["details"]["requestGrantPresent"], true);
  // The limit of 128 is read from the mandate event, which shows that the grant minted for this
  // turn was already in place when the mandate was checked.
  EXPECT_EQ(mandate[0]["details"]["requestUseLimit"], 128);
  const auto issued = audit_of("agent.intent_grant.issued");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0]["details"]["ingress"], "desktop_composer");
  // Both events carry the same turn digest, which is how an issued grant and a mandate check can
  // be matched without the turn id appearing in the log.
  EXPECT_EQ(issued[0]["details"]["turnSha256"], mandate[0]["details"]["turnSha256"]);

  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each phase is recognised by a phrase of its own prompt: request 0 lists the allowed tools for
  // the planner, request 1 asks for a reflection on a plan without tools, and request 2 tells the
  // responder to leave the evidence empty.
  EXPECT_TRUE(requests[0].contains("[Host-enforced AgentSession phase contract]"));
  EXPECT_TRUE(requests[0].contains("Allowed tool names: "));
  EXPECT_TRUE(requests[1].contains("Reflect on a validated self-contained plan"));
  EXPECT_TRUE(requests[2].contains("Evidence must remain empty because no tools ran."));

  const TerminalRecord record = terminal("turn-hello");
  EXPECT_EQ(record.status, TurnStatus::completed);
  ASSERT_EQ(record.model_calls.size(), 3u);
  for (const auto& trace : record.model_calls) EXPECT_EQ(trace.validation_status, "accepted");
}

// The planner gets one attempt and two repairs. After the third refusal the loop goes straight to
// the responder, so the script holds three plans and an answer but no reflection, and the turn
// still ends completed.
TEST_F(TurnLoopTest, APlanRefusedThreeTimesEndsEarlyAndTheTurnStillAnswers) {
  Json calls = Json::array();
  for (int i = 0; i < 129; ++i)
    calls.push_back({{"tool", "runtime.status"}, {"args", Json::object()}, {"why", "check"}});
  // The same text is served three times, so every attempt fails for the same reason and both
  // repair prompts must quote the same error.
  const std::string oversized = Json{{"disposition", "requires_tools"}, {"toolCalls", calls}}.dump();
  proxy.script({{oversized}, {oversized}, {oversized}, {answer("I could not plan that.")}});

  auto result =
      execute_agent_session_turn(desktop_turn("Check the runtime many times", "turn-129"), loop_broker_services());
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "I could not plan that.");

  // The ceiling message, as the plan check words it, is what the planner is shown again.
  PlannerOutput plan;
  // The plan is built again by hand with the same count, tool and empty arguments as the scripted
  // JSON, then given to the plan check directly. The expected prompt text comes from that check,
  // so a change of its wording does not break this test.
  plan.disposition = PlannerDisposition::requires_tools;
  plan.tool_calls.assign(129, PlannerToolCall{"runtime.status", Json::object(), std::nullopt});
  const auto refused = validate_plan_tool_calls(plan, nullptr);
  ASSERT_FALSE(refused.has_value());
  const std::string repair_text = "Previous output validation error: " + refused.error().message;

  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 4u);
  // The first request has no earlier output to complain about; the error text may appear only from
  // the second attempt on.
  EXPECT_FALSE(requests[0].contains("Previous output validation error"));
  EXPECT_TRUE(requests[1].contains(repair_text));
  EXPECT_TRUE(requests[2].contains(repair_text));
  EXPECT_TRUE(requests[3].contains(
      "The loop ended early: the planner could not produce a valid typed plan after a repair attempt."));

  const TerminalRecord record = terminal("turn-129");
  EXPECT_EQ(record.status, TurnStatus::completed);
  std::vector<std::string> labels;
  for (const auto& trace : record.model_calls) labels.push_back(trace.validation_status);
  // One label per model call: the first two plans are marked for a retry, the third is final
  // because no attempt is left, and the last entry is the responder's accepted answer.
  EXPECT_EQ(labels, (std::vector<std::string>{"invalid_schema_retry", "invalid_schema_retry", "invalid_schema_terminal",
                                              "accepted"}));

  const auto cut_short = audit_of("agent.turn.cut_short");
  ASSERT_EQ(cut_short.size(), 1u);
  EXPECT_EQ(cut_short[0]["details"]["failureKind"], "planning_invalid");
  EXPECT_EQ(cut_short[0]["details"]["reason"],
            "the planner could not produce a valid typed plan after a repair attempt");
  // The event counts 3 calls while the terminal record holds 4: it is written when planning gives
  // up, before the responder is asked.
  EXPECT_EQ(cut_short[0]["details"]["modelCallsTotal"], 3);
  EXPECT_EQ(cut_short[0]["details"]["toolCallsExecuted"], 0);
}

// The two cases sit on either side of the 90-second limit: 89,000 ms left calls for one renewal,
// and 91,000 ms left calls for none, with one second to spare above the limit.
TEST_F(TurnLoopTest, AnAuthorityExpiringWithin90SecondsIsRenewedAndOneWith91LeftIsNot) {
  struct Case {
    std::uint64_t left_ms;
    std::size_t renewals;
  };
  for (const Case c : {Case{89'000, 1}, Case{91'000, 0}}) {
    // The first acquisition is stamped so that it expires `left_ms` from now; later ones are fresh.
    auto first = std::make_shared<std::atomic<bool>>(true);
    // An authority expires one lifetime after its stamp, so the stamp is set back by that
    // lifetime: stamped + kNativeAuthorityLifetimeMs equals now + left_ms, which for the first
    // case is 89 seconds from now.
    const std::uint64_t stamped = wall_ms() + c.left_ms - authority::kNativeAuthorityLifetimeMs;
    // exchange(false) returns true only for the first reader of the clock, which gets the old
    // stamp; later readers, the renewal among them, get the real time. The flag is in a shared_ptr
    // because the lambda may be copied and must keep one flag between its copies.
    authority::test_seams::set_native_authority_clock(
        [first, stamped] { return first->exchange(false) ? stamped : wall_ms(); });
    const std::string turn_id = "turn-renew-" + std::to_string(c.left_ms);
    // Both cases write to the same audit log, so the renewals of this turn are the events added
    // since this count.
    const std::size_t before = audit_of("agent.turn.authority_renewed").size();
    proxy.script({{kPlanWithoutTools}, {kRespond}, {answer("Done.")}});
    auto result = execute_agent_session_turn(desktop_turn("Say hello", turn_id), loop_broker_services());
    ASSERT_TRUE(result.has_value()) << c.left_ms << ": " << result.error().code << ": " << result.error().message;

    const auto renewed = audit_of("agent.turn.authority_renewed");
    ASSERT_EQ(renewed.size() - before, c.renewals) << c.left_ms;
    if (c.renewals == 1) {
      const Json& details = renewed.back()["details"];
      EXPECT_EQ(details["reason"], "authority_expiring");
      EXPECT_EQ(details["renewal"], 1);
      EXPECT_EQ(details["toolCallsSoFar"], 0);
      // The first authority ended at most 89 seconds after the start, so an expiry more than 200
      // seconds ahead can only come from a fresh one stamped with the real time.
      EXPECT_GT(details["expiresAtMs"].get<std::uint64_t>(), wall_ms() + 200'000);
      EXPECT_EQ(renewed.back()["summary"], "Renewed a long-running turn's authority (authority_expiring)");
    }
  }
}

// With the variable given as nullopt the repair goes to quorin, so routing is on by default; the
// value "0" turns it off and the repair stays with brenn. In both cases the first answer comes
// from brenn, so routing affects the repair alone.
TEST_F(TurnLoopTest, AnUnreadableAnswerIsRepairedOnQuorinOnlyWhenRoutingIsOn) {
  struct Case {
    std::optional<std::string> routing;
    std::string repair_role;
  };
  // The same words as the good answer but without the JSON around them, so the format is the one
  // reason for its refusal.
  const std::string prose_answer = "It is ten.";
  for (const Case& c : {Case{std::nullopt, "quorin"}, Case{"0", "brenn"}}) {
    zorvik::test::ScopedEnv routing_env("ZORVIK_QUORIN_ROUTING", c.routing);
    const std::string turn_id = "turn-escalate-" + c.repair_role;
    // The proxy keeps the requests of both cases in one list. This turn's requests start at index
    // seen: +0 is the plan, +1 the reflection, +2 the first answer and +3 its repair.
    const std::size_t seen = proxy.model_requests().size();
    proxy.script({{kPlanWithoutTools}, {kRespond}, {prose_answer}, {answer("It is ten.")}});
    auto result = execute_agent_session_turn(desktop_turn("What time is it?", turn_id), loop_broker_services());
    ASSERT_TRUE(result.has_value()) << c.repair_role << ": " << result.error().code << ": " << result.error().message;
    EXPECT_EQ(result->text, "It is ten.");

    const auto requests = proxy.model_requests();
    ASSERT_EQ(requests.size() - seen, 4u);
    EXPECT_EQ(requests[seen + 2].role, "brenn") << "the turn's own role answers first";
    const auto& repair = requests[seen + 3];
    EXPECT_EQ(repair.role, c.repair_role);
    EXPECT_TRUE(repair.contains("Repair the responder output. Return exactly one JSON object and nothing else"));
    // The refused prose is quoted as a member of a JSON object between the tags, not pasted in
    // raw, so the repair prompt shows exactly where the bad output begins and ends.
    EXPECT_TRUE(
        repair.contains("<invalid_responder_output>\n{\"output\":\"It is ten.\"}\n</invalid_responder_output>"));
    // Only the start of the validation error is fixed here; the detail after "schema: " is left
    // open so that the reader's wording can change.
    EXPECT_TRUE(repair.contains("\n\nValidation error: schema: "));

    const TerminalRecord record = terminal(turn_id);
    ASSERT_EQ(record.model_calls.size(), 4u);
    EXPECT_EQ(record.model_calls[2].validation_status, "invalid_schema_retry");
    EXPECT_EQ(record.model_calls[3].validation_status, "accepted");
    // The signed record must name the role that really made the repair, matching the role seen by
    // the proxy.
    EXPECT_EQ(record.model_calls[3].role, c.repair_role);
  }
}

// A provider that names its model at great length: the name is cut where it enters, so every
// call's trace still fits the turn's terminal record and the turn answers.
TEST_F(TurnLoopTest, AVeryLongProviderModelNameIsCutAndTheTurnStillAnswers) {
  // One such name of 20,000 bytes is already larger than the 16,384 bytes the evidence files are
  // held to in the turn entry tests, and this turn has three calls that each record it.
  const std::string name(20000, 'm');
  proxy.script({{kPlanWithoutTools, false, name}, {kRespond, false, name}, {answer("Hello."), false, name}});
  auto result = execute_agent_session_turn(desktop_turn("Say hello", "turn-long-model"), loop_broker_services());
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "Hello.");
  const TerminalRecord record = terminal("turn-long-model");
  EXPECT_EQ(record.status, TurnStatus::completed);
  ASSERT_FALSE(record.model_calls.empty());
  // The name keeps its first 128 characters and gains an ellipsis as the mark of the cut. In UTF-8
  // that is 128 + 3 = 131 bytes for each trace.
  for (const auto& trace : record.model_calls) EXPECT_EQ(trace.provider_model, std::string(128, 'm') + "\u2026");
}

TEST_F(TurnLoopTest, AnEmptyAnswerTwiceEndsTheTurnWithResponseTextEmpty) {
  // The responder gets one repair: the third entry is the first empty answer and the fourth is the
  // empty repair. Both are well-formed answers whose text is empty, which is refused like a schema
  // error.
  proxy.script({{kPlanWithoutTools}, {kRespond}, {answer("")}, {answer("")}});
  auto result = execute_agent_session_turn(desktop_turn("Say hello", "turn-empty"), loop_broker_services());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "response_text_empty");
  const TerminalRecord record = terminal("turn-empty");
  // A plan or a reflection that fails still leaves the responder to close the turn, but after the
  // responder itself there is no later phase, so the turn ends failed. Its terminal record is
  // written all the same, with all four calls.
  EXPECT_EQ(record.status, TurnStatus::failed);
  ASSERT_EQ(record.model_calls.size(), 4u);
  EXPECT_EQ(record.model_calls[3].validation_status, "invalid_schema_terminal");
}

TEST_F(TurnLoopTest, APlannedTimeNowRunsThroughTheBrokerAndItsReceiptReachesTheReflector) {
  // The plan names a tool that needs no approval, so the call runs at once and the script goes
  // straight on to the reflection.
  proxy.script(
      {{R"({"disposition":"requires_tools","toolCalls":[{"tool":"time.now","args":{},"why":"Read the clock."}]})"},
       {kRespond},
       {answer("It is now.")}});
  auto result = execute_agent_session_turn(desktop_turn("What time is it now?", "turn-clock"), loop_broker_services());
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "It is now.");

  ASSERT_EQ(result->receipts.size(), 1u);
  const Json& entry = result->receipts[0];
  EXPECT_EQ(entry["toolName"], "time.now");
  EXPECT_EQ(entry["status"], "completed");
  // The first call that runs gets sequence 1; calls refused before the broker get no sequence at
  // all, as the checkpoint test shows.
  EXPECT_EQ(entry["sequence"], 1);
  ASSERT_TRUE(entry["auditEventId"].is_string());
  ASSERT_TRUE(entry["outputDigest"].is_string());
  EXPECT_EQ(entry["outputDigest"].get<std::string>().size(), 64u);
  EXPECT_FALSE(entry.contains("output")) << "the per-call entry keeps only its receipt members";

  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& reflect = requests[1];
  EXPECT_TRUE(reflect.contains("Reflect on the cumulative trace"));
  EXPECT_TRUE(reflect.contains("<host_tool_trace>"));
  // The reflector's prompt must carry the same audit id and output digest as the receipt handed to
  // the caller, which ties what the model was shown to what was recorded.
  EXPECT_TRUE(reflect.contains(entry["auditEventId"].get<std::string>()));
  EXPECT_TRUE(reflect.contains(entry["outputDigest"].get<std::string>()));
  EXPECT_TRUE(requests[2].contains("The host attaches evidence from tool digests"));

  ASSERT_EQ(result->steps.size(), 1u);
  EXPECT_EQ(result->steps[0]["status"], "completed");
  // The planner's reason for a call is kept in the step, where the caller can read it.
  EXPECT_EQ(result->steps[0]["why"], "Read the clock.");
  ASSERT_EQ(result->notes.size(), 2u);
  EXPECT_EQ(result->notes[0]["text"], "Planned 1 step: time.now");
  EXPECT_EQ(terminal("turn-clock").tool_calls_executed, 1u);
}

TEST_F(TurnLoopTest, APlannedEditChangesTheFileUnderAnUndoRecordWhichTheReplyNames) {
  const fs::path notes = home.path() / "notes.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the turn reads it.
  std::ofstream(notes) << "meeting on Monday\n";
  proxy.script({{Json{{"disposition", "requires_tools"},
                      {"toolCalls",
                       Json::array({{{"tool", "files.edit"},
                                     {"args", {{"path", "~/notes.txt"}, {"oldText", "Monday"}, {"newText", "Tuesday"}}},
                                     {"why", "Move the meeting."}}})}}
                     .dump()},
                {kRespond},
                {answer("Moved to Tuesday.")}});
  auto result = execute_agent_session_turn(desktop_turn("Move the meeting in ~/notes.txt to Tuesday", "turn-edit"),
                                           loop_broker_services());
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "Moved to Tuesday.");
  EXPECT_EQ(zorvik::test::read_text_file(notes), "meeting on Tuesday\n");

  ASSERT_EQ(result->receipts.size(), 1u);
  const Json& receipt = result->receipts[0];
  EXPECT_EQ(receipt["auditKind"], "agent.tool.files.edit");
  // The asset id is made from the full path of the file, not from the "~/notes.txt" that the plan
  // used, so the path has to be expanded before it is hashed.
  EXPECT_EQ(receipt["assetId"], "local-path:sha256:" + sha256_hex_text(notes.string()));
  // The one undo record of the turn, committed, holds the old text.
  std::vector<fs::path> records;
  // The directory holds one entry for each undo record. The list is collected first so that its
  // size can be checked before records[0] is opened.
  for (const auto& entry : fs::directory_iterator(data() / "private-rollback-v2")) records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  // The record keeps the bytes from before the edit, "Monday", while the file itself already says
  // "Tuesday"; an undo needs the former.
  EXPECT_EQ(zorvik::test::read_text_file(records[0] / "target-0.bin"), "meeting on Monday\n");
  EXPECT_NE(zorvik::test::read_text_file(records[0] / "manifest.json").find("\"committed\""), std::string::npos);
  // The reply's step of the call names that record: the reference an owner's undo opens.
  const auto step = std::ranges::find_if(result->steps, [](const Json& s) { return s["tool"] == "files.edit"; });
  ASSERT_NE(step, result->steps.end());
  // The preview is a string that contains JSON text, so the member is looked for as text, quotes
  // included. The name of the record's directory serves as the reference.
  EXPECT_NE((*step)["outputPreview"].get<std::string>().find("\"rollbackReference\":\"" +
                                                             records[0].filename().string() + "\""),
            std::string::npos)
      << (*step)["outputPreview"];
}

// A permanent delete of a file in the home folder, planned by the model: the broker holds it.
std::string delete_plan(const std::string& name) {
  // The name is placed after "~/", so it has to be relative to the home folder. Json::array makes
  // toolCalls a list with one call in it, and the inner pairs become the members of that call.
  return Json{{"disposition", "requires_tools"},
              {"toolCalls", Json::array({{{"tool", "files.deletePermanent"},
                                          {"args", {{"path", "~/" + name}}},
                                          {"why", "Remove the file for good."}}})}}
      .dump();
}

TEST_F(TurnLoopTest, AHeldMaterialCallTheOwnerNeverDecidesExpiresAndTheTurnAnswers) {
  std::ofstream(home.path() / "kept.txt") << "old contents";
  proxy.script({{delete_plan("kept.txt")}, {kRespond}, {answer("Nothing was deleted.")}});
  // The approval wait's clock stands 7200 s minus a moment in the past: the wait ends at once.
  TurnLoopServices services = agent::broker_turn_services(test::program_broker());
  // This clock plus kMaterialDecisionWait falls 300 ms after the real time, so the test does not
  // have to sit through the whole wait. The override is set on this test's own services and does
  // not reach the shared ones.
  services.steady_now = [] { return platform::Clock::now() - kMaterialDecisionWait + std::chrono::milliseconds(300); };
  auto result = execute_agent_session_turn(desktop_turn("Permanently delete ~/kept.txt", "turn-expire"), services);
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  ASSERT_EQ(result->receipts.size(), 1u);
  // An undecided call becomes a denied receipt with its own error kind, and the turn goes on to
  // reflect and answer instead of failing.
  EXPECT_EQ(result->receipts[0]["status"], "denied");
  EXPECT_EQ(result->receipts[0]["errorKind"], "approval_expired");
  EXPECT_EQ(result->receipts[0]["error"], "The owner did not decide before the proposal expired.");
  EXPECT_TRUE(fs::exists(home.path() / "kept.txt"));
  EXPECT_FALSE(broker::find_pending_proposal(test::program_broker(), "turn-expire", 1).has_value())
      << "the expired proposal was refused";
  // Request 1 is the reflection: the model is told why the call did not run, so its answer can say
  // that nothing was deleted.
  EXPECT_TRUE(proxy.model_requests()[1].contains("approval_expired"));
}

TEST_F(TurnLoopTest, AHeldMaterialCallContinuesOnceTheOwnerApprovesItThroughTheApprovalCommands) {
  std::ofstream(home.path() / "doomed.txt") << "old contents";
  proxy.script({{delete_plan("doomed.txt")}, {kRespond}, {answer("It is deleted.")}});
  // The approval runs a played delete of the reviewed target.
  const zorvik::test::ScopedToolTable played{
      {"files.deletePermanent", [](const toolkit::ToolCall& call) -> Result<Json> {
         const auto* facts = call.facts_as<files::DeleteTargetFacts>();
         if (!facts) return fail(Error{"unexpected", "the delete ran without its reviewed target"});
         fs::remove(facts->canonical_path);
         return Json{{"path", facts->canonical_path}, {"entriesRemoved", 1}};
       }}};
  // One environment serves both approval commands, and the owner's thread uses it by reference, so
  // it has to outlive that thread.
  broker::ApprovalEnvironment env = broker::default_approval_environment();

  // The owner, in the overlay: reviews the held call as soon as it is listed, then runs it.
  Result<Json> approved = fail(Error{"not_run", ""});
  // The turn blocks on this thread's caller while the call is held, so the owner has to act from a
  // second thread, started before the turn. It writes to locals by reference, and they may be read
  // only after the join.
  std::thread owner([&] {
    std::optional<broker::HeldCall> held;
    // The predicate fills held as a side effect and the result of the wait is not used: if nothing
    // is listed in time, held stays empty and the thread returns.
    zorvik::test::wait_until(
        [&] { return (held = broker::find_pending_proposal(test::program_broker(), "turn-approved", 1)).has_value(); },
        60);
    if (!held) return;
    auto review = approvals::material_approval_begin(zorvik::test::program_broker(), held->proposal_id, env);
    // On an early return approved keeps its "not_run" error, so the assertion after the join
    // reports that the approval never reached its last step.
    if (!review) return;
    // The challenge returned by the begin step has to be handed back here for the same proposal
    // id, so a call cannot be executed without a review that was opened first.
    approved = approvals::material_approval_execute(zorvik::test::program_broker(), held->proposal_id,
                                                    (*review)["challenge"].get<std::string>(), std::nullopt, env);
  });
  auto result = execute_agent_session_turn(desktop_turn("Permanently delete ~/doomed.txt", "turn-approved"),
                                           loop_broker_services());
  // The join comes before any ASSERT: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program. It also makes the thread's write to
  // approved visible here.
  owner.join();
  ASSERT_TRUE(approved) << approved.error().code << ": " << approved.error().message;
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  ASSERT_EQ(result->receipts.size(), 1u);
  EXPECT_EQ(result->receipts[0]["status"], "completed");
  EXPECT_EQ(result->receipts[0]["toolName"], "files.deletePermanent");
  EXPECT_FALSE(fs::exists(home.path() / "doomed.txt"));
  EXPECT_EQ(terminal("turn-approved").tool_calls_executed, 1u);
  const auto kinds = audit_kinds();
  // The approval leaves its own event in the audit log, apart from the receipt of the tool call.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "agent.step_up.consumed"), kinds.end());
}

// An MCP tool call planned by the model: held, listed for the owner with where it goes, run once
// approved against the reference server, and its answer reaches the turn.
TEST_F(TurnLoopTest, AnMcpCallIsHeldListedWithItsDestinationAndAnsweredOnceApproved) {
  zorvik::test::McpReferenceServer server;
  // The plan refers to the server by this name, so it has to be registered before the turn starts.
  ASSERT_TRUE(mcp::mcp_register_loopback_server("everything", server.url(), std::nullopt));
  const std::string plan =
      Json{{"disposition", "requires_tools"},
           {"toolCalls",
            Json::array({{{"tool", "mcp.call"},
                          {"args", {{"server", "everything"}, {"tool", "echo"}, {"arguments", {{"message", "ping"}}}}},
                          {"why", "Ask the server to echo."}}})}}
          .dump();
  // The final answer is scripted and would read the same without the server. The proof that the
  // call was answered lies in the step's preview and in the reflection request, both checked at
  // the end.
  proxy.script({{plan}, {kRespond}, {answer("It said: Echo: ping")}});
  broker::ApprovalEnvironment env = broker::default_approval_environment();
  OrderedJson listed;
  Result<Json> approved = fail(Error{"not_run", ""});
  // The same sequence as in the delete test, with the list read between finding the held call and
  // opening its review, since the call is listed only while it is pending.
  std::thread owner([&] {
    std::optional<broker::HeldCall> held;
    zorvik::test::wait_until(
        [&] { return (held = broker::find_pending_proposal(test::program_broker(), "turn-mcp", 1)).has_value(); }, 60);
    if (!held) return;
    listed = approvals::material_approval_list(zorvik::test::program_broker(), env);
    auto review = approvals::material_approval_begin(zorvik::test::program_broker(), held->proposal_id, env);
    if (!review) return;
    approved = approvals::material_approval_execute(zorvik::test::program_broker(), held->proposal_id,
                                                    (*review)["challenge"].get<std::string>(), std::nullopt, env);
  });
  auto result = execute_agent_session_turn(desktop_turn("Ask the everything server to echo ping", "turn-mcp"),
                                           loop_broker_services());
  owner.join();
  ASSERT_TRUE(approved) << approved.error().code << ": " << approved.error().message;
  ASSERT_TRUE(listed.is_array() && listed.size() == 1u) << json_text(listed);
  // The owner sees the server and the tool joined as "everything.echo" in the summary, and the
  // address the call goes to in the reviewed facts.
  EXPECT_NE(listed[0]["summary"].get<std::string>().find("everything.echo"), std::string::npos);
  EXPECT_NE(listed[0]["reviewedFacts"].get<std::string>().find(server.url()), std::string::npos);
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  ASSERT_EQ(result->receipts.size(), 1u);
  EXPECT_EQ(result->receipts[0]["status"], "completed");
  EXPECT_EQ(result->receipts[0]["toolName"], "mcp.call");
  EXPECT_EQ(result->text, "It said: Echo: ping");
  const auto step = std::ranges::find_if(result->steps, [](const Json& s) { return s["tool"] == "mcp.call"; });
  ASSERT_NE(step, result->steps.end());
  EXPECT_NE((*step)["outputPreview"].get<std::string>().find("Echo: ping"), std::string::npos) << *step;
  EXPECT_TRUE(proxy.model_requests()[1].contains("Echo: ping"));
}

TEST_F(TurnLoopTest, AReflectionUnreadableTwiceEndsTheWorkEarlyAndTheTurnStillAnswers) {
  // The second and third entries are both plain prose: the reflection and its one repair. The
  // responder then takes the fourth entry, so no further planning or tool work happens.
  proxy.script({{kPlanWithoutTools}, {"respond, I think"}, {"still not JSON"}, {answer("Here is what I know.")}});
  auto result = execute_agent_session_turn(desktop_turn("Say hello", "turn-reflect"), loop_broker_services());
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;

  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[2].contains("Repair the reflector output."));
  // The repair prompt quotes the first unreadable reflection, wrapped in a JSON object as for the
  // responder.
  EXPECT_TRUE(requests[2].contains("<invalid_reflector_output>\n{\"output\":\"respond, I think\"}"));
  EXPECT_TRUE(requests[3].contains(
      "The loop ended early: the reflector could not produce a valid typed decision after a repair attempt."));
  std::vector<std::string> labels;
  for (const auto& trace : terminal("turn-reflect").model_calls) labels.push_back(trace.validation_status);
  // In order: the plan, the reflection that may be retried, its repair with no attempt left, and
  // the answer.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"accepted", "invalid_schema_retry", "invalid_schema_terminal", "accepted"}));
  const auto cut_short = audit_of("agent.turn.cut_short");
  ASSERT_EQ(cut_short.size(), 1u);
  EXPECT_EQ(cut_short[0]["details"]["failureKind"], "reflection_invalid");
}

// A plan of `count` calls whose arguments no contract accepts: refused before the broker.
std::string invalid_plan(int count) {
  // time.now runs with an empty object, as the clock test shows, so the member "bogus" is what
  // makes each call invalid. The value i gives every call of a plan different arguments.
  Json calls = Json::array();
  for (int i = 0; i < count; ++i) calls.push_back({{"tool", "time.now"}, {"args", {{"bogus", i}}}, {"why", "x"}});
  return Json{{"disposition", "requires_tools"}, {"toolCalls", calls}}.dump();
}

// The argument repair is read as strictly as every other phase: a repair in a code fence is
// taken, one nested past the reader's depth or naming a member twice is refused and its call
// stays refused, and the turn answers either way.
TEST_F(TurnLoopTest, TheArgumentRepairIsTakenOnlyWhenTheStrictReaderAcceptsIt) {
  // 43,000 objects nested in each other around a 1, with as many closing braces, about 258,000
  // bytes in all. The braces balance, so the text is well formed and its depth is what sets it
  // apart.
  std::string deep;
  for (int i = 0; i < 43000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(43000, '}');
  const std::string mcp_plan =
      R"({"disposition":"requires_tools","toolCalls":[{"tool":"mcp.call","args":{"tool":"t"},"why":"x"}]})";
  struct Case {
    std::string name;
    std::string plan;
    std::string repair;
    std::string label;
    std::string status;
  };
  // In the fenced case the repair replaces the bad arguments of call 0 with an empty object, and
  // time.now then completes. The deep case plans an mcp.call without its server; the repair
  // supplies it but hides the nesting under "arguments". The duplicate case names "repairs" twice,
  // where a lenient reader would silently pick one of the two.
  const std::vector<Case> cases = {
      {"fenced", invalid_plan(1), "```json\n{\"repairs\":[{\"index\":0,\"args\":{}}]}\n```", "accepted", "completed"},
      {"deep", mcp_plan, R"({"repairs":[{"index":0,"args":{"server":"s","tool":"t","arguments":)" + deep + "}}]}",
       "invalid_schema_terminal", "rejected"},
      {"duplicate", invalid_plan(1), R"({"repairs":[{"index":0,"args":{}}],"repairs":[]})", "invalid_schema_terminal",
       "rejected"},
  };
  for (const auto& c : cases) {
    const std::string turn_id = "turn-repair-" + c.name;
    // There is one repair entry for each case: a refused repair is not asked for again, and the
    // loop goes on to the reflection with the call still rejected.
    proxy.script({{c.plan}, {c.repair}, {kRespond}, {answer("Done.")}});
    auto result = execute_agent_session_turn(desktop_turn("Do the thing", turn_id), loop_broker_services());
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().code << ": " << result.error().message;
    EXPECT_EQ(result->text, "Done.") << c.name;
    ASSERT_EQ(result->receipts.size(), 1u) << c.name;
    EXPECT_EQ(result->receipts[0]["status"], c.status) << c.name;
    const TerminalRecord record = terminal(turn_id);
    EXPECT_EQ(record.status, TurnStatus::completed) << c.name;
    // Call 0 is the plan and call 1 the argument repair, so at least two traces must exist before
    // index 1 is read.
    ASSERT_GE(record.model_calls.size(), 2u) << c.name;
    EXPECT_EQ(record.model_calls[1].validation_status, c.label) << c.name;
  }
}

TEST_F(TurnLoopTest, ALongTraceIsCheckpointedIntoTheHostDigestWhenTheLedgerIsBlank) {
  // A valid answer that repairs nothing, so the calls it was asked about all stay rejected.
  const std::string no_repairs = R"({"repairs":[]})";
  const std::string replan = R"({"decision":"replan","reason":"more to do"})";
  // The eight answers in order: a plan of 1 bad call, its empty repair, a reflection that asks for
  // a new plan, a plan of 24 bad calls, its empty repair, the checkpoint with a ledger of three
  // spaces, the reflection and the response. The 1 + 24 = 25 rejected calls make the trace long
  // enough for a checkpoint.
  proxy.script({{invalid_plan(1)},
                {no_repairs},
                {replan},
                {invalid_plan(24)},
                {no_repairs},
                {R"({"ledger":"   "})"},
                {kRespond},
                {answer("Nothing could run.")}});
  auto result = execute_agent_session_turn(desktop_turn("Tell me the time in many ways", "turn-checkpoint"),
                                           loop_broker_services());
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;

  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_TRUE(requests[1].contains("Repair the tool arguments that failed contract validation."));
  EXPECT_TRUE(requests[3].contains("This is a replan."));
  EXPECT_TRUE(requests[5].contains("You are writing a checkpoint of a long-running task"));
  // After the checkpoint the reflector sees the host's digest as the ledger.
  EXPECT_TRUE(requests[6].contains("host.checkpoint"));
  EXPECT_TRUE(requests[6].contains("Host digest of results since the last checkpoint:"));

  std::vector<std::string> labels;
  for (const auto& trace : terminal("turn-checkpoint").model_calls) labels.push_back(trace.validation_status);
  // Index 5 is the checkpoint call. A blank ledger is neither retried nor fatal: the host's own
  // digest takes its place, which the label records as a fallback.
  EXPECT_EQ(labels[5], "invalid_schema_fallback");
  // Every refused call is a per-call entry without a sequence; the checkpoint kept count of them.
  EXPECT_EQ(result->receipts.size(), 25u);
  // The receipts of both plans are still in the result, so folding the trace into a ledger does
  // not drop calls from what the caller gets.
  for (const auto& entry : result->receipts) {
    EXPECT_EQ(entry["status"], "rejected");
    EXPECT_FALSE(entry.contains("sequence"));
  }
  const auto checkpoints = audit_of("agent.turn.checkpoint");
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0]["details"]["checkpoint"], 1);

  // The checkpoint's record sits beside the turn's evidence, owner-only, with the host's ledger.
  const fs::path record_path = evidence_root() / "turn-checkpoint.agent-session-ledger-000001.json";
  ASSERT_TRUE(fs::exists(record_path));
  // The file may be read and written by its owner alone, and it must have a single name on disk,
  // as the evidence files do.
  EXPECT_EQ(zorvik::test::mode_of(record_path), 0600u);
  EXPECT_EQ(fs::hard_link_count(record_path), 1u);
  const Json record = Json::parse(zorvik::test::read_text_file(record_path));
  EXPECT_EQ(record["checkpoint"], 1);
  EXPECT_EQ(record["turnId"], "turn-checkpoint");
  const std::string ledger = record["ledger"];
  EXPECT_TRUE(ledger.starts_with("Host digest of results since the last checkpoint:")) << ledger;
  // The digest covers the ledger's text and not the bytes of the JSON file around it. The audit
  // event carries the same value, so the log can be matched to the ledger that was stored.
  EXPECT_EQ(record["ledgerSha256"], sha256_hex_text(ledger));
  EXPECT_EQ(checkpoints[0]["details"]["ledgerSha256"], record["ledgerSha256"]);
}

}  // namespace
}  // namespace zorvik::engine
