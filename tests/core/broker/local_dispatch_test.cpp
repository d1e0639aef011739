// The broker's road from gates to receipt, with a real ledger and an executor the test plays:
// the executor's failure, a halt during the effect with and without something to undo, the
// references bound into the receipt, outputs the envelope refuses, a completion that cannot be
// recorded, and an approved material call.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "base/json.h"
#include "core/broker/dispatch_fixture.h"
#include "core/broker/internal/host_facts.h"
#include "core/broker/internal/local_dispatch.h"
#include "core/broker/internal/output_envelope.h"
#include "core/broker/toolcall_fixture.h"
#include "core/files/contract.h"
#include "core/files/delete_target.h"
#include "core/foundation/input_halt.h"
#include "core/ledger/abandoned_executions.h"
#include "core/toolkit/host_pin.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;

// One run for every tool of the program's table (each keeps its own reader and hooks): records
// the call (its pointers live only during the call, so the scope and facts are copied) and
// answers what the test says.
struct PlayedCall {
  std::string tool_name;
  // What the tool's own reader made of the JSON arguments, still type-erased. A value here shows
  // that the reader kept from the program's table ran before the played run was called.
  std::any arguments;
  std::optional<files::RollbackScopeEnvelope> rollback_scope;
  // Empty unless the call carried host facts. ApprovedDeleteTest uses it to see that the facts
  // captured when the delete was held are the ones that reach the executor.
  std::optional<std::any> facts;
};

// Stands in for the tools' effects while the rest of each ToolSpec stays the program's own. A test
// sets `answer` before it dispatches and reads `calls` afterwards. An answer may also act on the
// world, such as engaging the stop or moving the ledger, because it runs at the very point where
// the real effect would.
struct PlayedExecutor {
  std::vector<PlayedCall> calls;
  std::function<Result<Json>()> answer = [] { return Result<Json>(Json{{"ok", true}}); };

  toolkit::ToolTable table() {
    current() = this;
    // Starting from empty keeps a second call of table() from listing each tool twice.
    specs.clear();
    const toolkit::ToolTable program = app::program_tool_table();
    for (const std::string_view name : program.names()) {
      toolkit::ToolSpec spec = *program.find(name);
      // The lambda captures nothing and finds its executor through current(), so calls go to
      // whichever PlayedExecutor built a table last. The fixture builds one in SetUp, before a
      // test can dispatch.
      spec.run = [](const toolkit::ToolCall& call) { return current()->record(call); };
      specs.push_back(spec);
    }
    return toolkit::ToolTable::join({std::span<const toolkit::ToolSpec>(specs)});
  }

 private:
  // A member and not a local of table(), so the array that join() receives as a span lives as long
  // as the executor.
  std::vector<toolkit::ToolSpec> specs;
  // Returns a reference to the static pointer, so that table() can assign through it and the
  // captureless run can read it later.
  static PlayedExecutor*& current() {
    static PlayedExecutor* played = nullptr;
    return played;
  }
  // The call is stored before answer() is invoked. Answers may rely on that: contracted_write
  // below takes its rollback scope from played.calls.back(), which is the very call being
  // answered.
  Result<Json> record(const toolkit::ToolCall& call) {
    PlayedCall recorded{std::string(call.tool_name), call.arguments, std::nullopt, std::nullopt};
    // The scope is absent for some tools, such as files.read in the halt test, so the pointer is
    // tested before its three ids are copied.
    if (call.rollback_scope) {
      recorded.rollback_scope = files::RollbackScopeEnvelope{
          call.rollback_scope->tenant_id, call.rollback_scope->device_id, call.rollback_scope->turn_id};
    }
    if (call.facts) recorded.facts = *call.facts;
    calls.push_back(std::move(recorded));
    return answer();
  }
};

// The callback accepts whatever it is told and returns success, so the release needs no ledger.
// The stop is process-wide state: a test that leaves it engaged would pass it on to the next one
// in the same process.
void release_halt() {
  foundation::input_halt_release([](std::string_view, const Json&) { return Result<void>(); });
}

class LocalDispatchTest : public ToolCallHome {
 protected:
  PlayedExecutor played;

  void SetUp() override {
    // The base set-up comes first because the lines after it use the context and the home folder
    // it provides. Only then is the tool table replaced by the played one.
    ToolCallHome::SetUp();
    context.tools = played.table();
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // test starts. The undo tests compare the file with this exact content.
    std::ofstream(home.path() / "notes.txt") << "hello";
  }

  // Runs the call as a fresh call of the turn (each one its own sequence number).
  Result<LocalToolDispatchOutcome> run(const std::string& tool, Json args) {
    // The counter is raised before use, so the first call of a test runs as sequence 1 and the
    // next as 2. Calls that go straight to dispatch_local_tool leave it alone.
    context.expected_sequence = ++sequence_;
    return dispatch_local_tool(context, invocation(tool, std::move(args)), now_ms);
  }
  // Folds the three possible endings into one string that a test can compare: "code: message" for
  // an error, "completed" for a CallResult, and "held" for the other alternative, a proposal
  // waiting for approval.
  std::string outcome_of(const Result<LocalToolDispatchOutcome>& r) {
    if (!r) return r.error().code + ": " + r.error().message;
    return std::holds_alternative<CallResult>(*r) ? "completed" : "held";
  }
  // The bound facts digest of the last record.
  std::string last_bound_facts() {
    // The newest row is taken by rowid, so this must be read before another call adds records. The
    // text comes back with a trailing newline, which is why the comparisons append one.
    return ledger_sql(
        "SELECT json_extract(record_json, '$.hostIdentitySha256') FROM audit_events ORDER BY rowid DESC "
        "LIMIT 1;");
  }

 private:
  std::uint32_t sequence_ = 0;
};

// Follows one call through its records: the attempt, then the intent, then the completion. The
// note shows the path as the caller wrote it, ~/notes.txt, and not the "/x" that the executor
// answered.
TEST_F(LocalDispatchTest, ReadCompletesWithItsNoteAndOneCompletedRecord) {
  played.answer = [] { return Result<Json>(Json{{"content", "hello"}, {"path", "/x"}}); };
  const auto r = run("files.read", Json{{"path", "~/notes.txt"}, {"limit", 10}});
  ASSERT_TRUE(r) << outcome_of(r);
  const auto& done = std::get<CallResult>(*r);
  EXPECT_EQ(done.tool_name, "files.read");
  EXPECT_EQ(done.audit_kind, "agent.tool.files.read");
  EXPECT_EQ(done.note, "Read ~/notes.txt");
  EXPECT_EQ(done.output, (Json{{"content", "hello"}, {"path", "/x"}}));
  EXPECT_EQ(last_records(3),
            "attempted:dispatch_attempted,intent_persisted:dispatch_authorized,"
            "completed:dispatch_completed\n");
  // The execution row must point to the same completion event that the caller was given as its
  // receipt.
  EXPECT_EQ(ledger_sql("SELECT terminal_event_id FROM executions;"), done.audit_event_id + "\n");
  ASSERT_EQ(played.calls.size(), 1u);
  EXPECT_EQ(played.calls[0].tool_name, "files.read");
  EXPECT_TRUE(played.calls[0].arguments.has_value()) << "the tool's own reader read the arguments";
}

// For an ordinary tool the executor's code and message reach the caller unchanged, and the code is
// appended to the failed record. The delete tests below show the same kind of failure answered
// differently for a material call.
TEST_F(LocalDispatchTest, ExecutorFailureIsAnsweredAsItIsAndRecordedFailed) {
  played.answer = [] { return Result<Json>(fail(Error{"no_match", "oldText was not found"})); };
  const auto r = run("files.edit", Json{{"path", "~/notes.txt"}, {"edits", {{{"oldText", "zzz"}, {"newText", "y"}}}}});
  EXPECT_EQ(outcome_of(r), "no_match: oldText was not found");
  EXPECT_EQ(last_records(1), "failed:host_dispatch_failed:no_match\n");
}

// The first two cases differ only in whether the stop is released before the executor returns. The
// answer is the same, because the halt epoch has moved either way, but the record tells them
// apart: input_halted while the stop is still on, halt_lease_expired once it is off. The last two
// carry a rollback reference that cannot be honoured. There no terminal record follows, so the
// intent is still the newest one, and the stop ends engaged although the executor had released it.
TEST_F(LocalDispatchTest, HaltDuringTheEffectLeavesAnIndeterminateRecordOrHaltsOnAFailedUndo) {
  struct Case {
    std::string name;
    std::string tool;
    Json args;
    Json output;
    bool release_too;  // the stop is engaged and released again while the effect runs
    std::string answer;
    std::string record;
    bool halted_after;  // a failed undo engages the stop itself
  };
  const std::vector<Case> cases = {
      {"engaged",
       "files.read",
       {{"path", "~/notes.txt"}},
       {{"content", "x"}},
       false,
       "effect_outcome_indeterminate: the global halt epoch changed during the effect; release cannot revive this "
       "permit and automatic retry is forbidden",
       "indeterminate:effect_lease_cancelled_after_dispatch:input_halted",
       true},
      {"engaged and released",
       "files.read",
       {{"path", "~/notes.txt"}},
       {{"content", "x"}},
       true,
       "effect_outcome_indeterminate: the global halt epoch changed during the effect; release cannot revive this "
       "permit and automatic retry is forbidden",
       "indeterminate:effect_lease_cancelled_after_dispatch:halt_lease_expired",
       false},
      // A reference that cannot name an undo record cannot be undone.
      {"reference naming no record",
       "files.write",
       {{"path", "~/out.txt"}, {"content", "abc"}},
       {{"rollbackReference", "rb-1"}},
       true,
       "rollback_recovery_failed: halted effect could not be rolled back safely: rollback_contract_mismatch",
       "intent_persisted:dispatch_authorized",
       true},
      {"reference without a scope",
       "files.read",
       {{"path", "~/notes.txt"}},
       {{"rollbackReference", "rb-2"}},
       true,
       "rollback_recovery_failed: halted effect could not be rolled back safely: rollback_scope_unavailable",
       "intent_persisted:dispatch_authorized",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the loop's case by reference, which holds because the dispatch happens within the
    // same iteration.
    played.answer = [&] {
      foundation::engage_input_halt("owner stop", false);
      if (c.release_too) release_halt();
      return Result<Json>(c.output);
    };
    EXPECT_EQ(outcome_of(run(c.tool, c.args)), c.answer);
    EXPECT_EQ(last_records(1), c.record + "\n");
    // Checked before the release below, since for the failed undos this is the proof that the
    // broker engaged the stop again by itself.
    EXPECT_EQ(foundation::is_input_halted(), c.halted_after);
    // Without this the next case would begin under the stop left by this one, and its call would
    // not start from the same state.
    release_halt();
  }
  // A diagnostic read holds no lease and completes through a stop.
  played.answer = [] {
    foundation::engage_input_halt("owner stop", false);
    return Result<Json>(Json{{"status", "ok"}});
  };
  EXPECT_EQ(outcome_of(run("runtime.status", Json::object())), "completed");
  release_halt();
}

// The digest in the record grows as a chain. With no reference it is the host identity digest
// itself. A rollback reference wraps that digest, and a staging reference wraps the result in
// turn, so the order of the two bindings matters. The references enter as keyed digests, not as
// plain text.
TEST_F(LocalDispatchTest, ReferencesTheOutputCarriesAreBoundIntoTheReceipt) {
  const foundation::SessionDigestKey& key = context.privacy_key;
  const std::string host = toolkit::host_identity_digest(context.host_pin.identity);
  const Json copy_args{{"from", "~/notes.txt"}, {"to", "~/copy.txt"}};

  played.answer = [] { return Result<Json>(Json{{"copied", true}}); };
  // ASSERT rather than EXPECT: if the call did not complete, the last record would be another kind
  // of event and the digest comparison would mean nothing.
  ASSERT_EQ(outcome_of(run("files.copy", copy_args)), "completed");
  EXPECT_EQ(last_bound_facts(), host + "\n");

  played.answer = [] { return Result<Json>(Json{{"rollbackReference", "rb-7"}}); };
  ASSERT_EQ(outcome_of(run("files.copy", copy_args)), "completed");
  const std::string with_rollback =
      *broker::serialize_rollback_binding(key, host, foundation::keyed_digest_hex(key, "rb-7"));
  EXPECT_EQ(last_bound_facts(), with_rollback + "\n");

  played.answer = [] {
    // The staging binding also takes a count, which here is the length of `changes`: three
    // entries, hence the 3 in the expected value.
    return Result<Json>(Json{{"rollbackReference", "rb-8"}, {"stagingReference", "st-1"}, {"changes", {1, 2, 3}}});
  };
  ASSERT_EQ(outcome_of(run("files.copy", copy_args)), "completed");
  const std::string rolled = *broker::serialize_rollback_binding(key, host, foundation::keyed_digest_hex(key, "rb-8"));
  EXPECT_EQ(last_bound_facts(),
            *broker::serialize_staging_binding(key, rolled, foundation::keyed_digest_hex(key, "st-1"), 3) + "\n");
}

// The same kind of bad output is judged by what the tool may have done. A read or a listing
// changed nothing, so it fails plainly and keeps its code. A mkdir has already acted, so it is
// answered as unknown and recorded as indeterminate.
TEST_F(LocalDispatchTest, RefusedOutputsFailAReadButLeaveAWriteUnknown) {
  Json wide = Json::object();
  // Serializes to about 689,000 bytes. Trimming finds nothing to take: each text has just 20
  // characters, and there is no list to shorten.
  for (int i = 0; i < 20000; ++i) wide["key-" + std::to_string(i)] = std::string(20, 'v');
  struct Case {
    std::string tool;
    Json args;
    Json output;
    std::string answer;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"files.list",
       {{"path", "~"}},
       Json::array({"a", "b"}),
       "host_check_failed: host_check_failed:output_envelope \xE2\x80\x94 files.list produced a non-object output",
       "failed:tool_output_invalid:host_check_failed"},
      {"files.read",
       {{"path", "~/notes.txt"}},
       wide,
       "output_too_large: local tool output exceeds 262144 bytes and could not be trimmed. Narrow the request: read a "
       "window with offset and limit, list a deeper path, or filter the query.",
       "failed:tool_output_invalid:output_too_large"},
      // The folder exists whatever the answer; a retry must not be invited.
      {"files.mkdir",
       {{"path", "~/made"}},
       Json::array(),
       "effect_outcome_unknown: the effect happened but returned an invalid receipt (host_check_failed); automatic "
       "retry is forbidden",
       "indeterminate:tool_output_invalid:host_check_failed"},
  };
  for (const Case& c : cases) {
    played.answer = [&] { return Result<Json>(c.output); };
    const std::string answer = outcome_of(run(c.tool, c.args));
    // Only the beginning is compared, because the message for a non-object output goes on after
    // the text given in the case.
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.tool;
    EXPECT_EQ(last_records(1), c.record + "\n") << c.tool;
  }
}

// A text of 300,000 characters is over the bound but can be cut, so the call still completes and
// the caller finds the marker inside the content.
TEST_F(LocalDispatchTest, OutputAtTheLimitPassesAndALongTextIsTrimmed) {
  played.answer = [] { return Result<Json>(Json{{"content", std::string(300000, 'a')}}); };
  const auto r = run("files.read", Json{{"path", "~/notes.txt"}});
  ASSERT_TRUE(r) << outcome_of(r);
  const Json& output = std::get<CallResult>(*r).output;
  EXPECT_LE(json_text(output).size(), broker::kOutputEnvelopeBytes);
  EXPECT_NE(output["content"].get<std::string>().find("[truncated: "), std::string::npos);
}

TEST_F(LocalDispatchTest, CompletionThatCannotBeRecordedIsNeverAPlainFailureAfterAnEffect) {
  const fs::path ledger = context.ledger.path;
  const fs::path aside = ledger.string() + ".aside";
  // The executor runs, then the ledger file is swapped for a link, which every ledger operation refuses.
  const auto break_ledger = [&](Json output) {
    // `output` is captured by value because the returned function outlives this helper's
    // parameter. The ledger is intact until the executor runs, so the intent is already recorded
    // when the file is moved.
    return [&, output] {
      fs::rename(ledger, aside);
      fs::create_symlink(aside, ledger);
      return Result<Json>(output);
    };
  };
  const auto mend_ledger = [&] {
    // Removing a symbolic link takes away the link and not the file it points to, so the real
    // ledger can then be moved back under its own name.
    fs::remove(ledger);
    fs::rename(aside, ledger);
  };

  played.answer = break_ledger(Json{{"content", "x"}});
  // A read left nothing behind, so the missing receipt is reported as it is. The mkdir further
  // down meets the same ledger failure but must be answered as an unknown outcome.
  EXPECT_EQ(outcome_of(run("files.read", Json{{"path", "~/notes.txt"}})),
            "audit_unavailable: durable local tool audit failed: ledger_unavailable");
  mend_ledger();

  played.answer = break_ledger(Json{{"path", "/made"}});
  EXPECT_EQ(outcome_of(run("files.mkdir", Json{{"path", "~/made"}})),
            "effect_outcome_unknown: the effect happened but its durable receipt failed: audit_unavailable; automatic "
            "retry is forbidden");
  mend_ledger();
  // Neither execution has a terminal record: both stay unresolved.
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM executions WHERE terminal_event_id IS NULL;"), "2\n");
}

TEST_F(LocalDispatchTest, AWriteCutShortAfterItsEffectIsUndoneThroughItsUndoRecord) {
  const fs::path target = home.path() / "notes.txt";
  const fs::path ledger = context.ledger.path;
  const fs::path aside = ledger.string() + ".aside";
  // The executor writes under a contract minted for the call's own scope, as the file tools do,
  // then `after` runs while the effect is still in the executor's hands.
  const auto contracted_write = [&](std::function<void()> after) {
    return [&, after]() -> Result<Json> {
      // Copied from the call being answered, which record() has already stored. The contract and
      // the write must name the same scope that the broker later hands to the undo.
      const files::RollbackScopeEnvelope scope = *played.calls.back().rollback_scope;
      auto contract = files::mint_rollback_contract(scope, files::RollbackOperation::write, {target.string()},
                                                    std::chrono::hours(1));
      if (!contract) return fail(contract.error());
      auto written = files::write_file_under_contract(*contract, scope, target.string(), "replaced",
                                                      files::RollbackOperation::write);
      if (!written) return fail(written.error());
      // The new content is on disk but the output has not been returned, so whatever `after` does
      // falls between the effect and its receipt.
      after();
      return Json{
          {"path", written->path}, {"bytes", written->bytes}, {"rollbackReference", written->rollback_reference}};
    };
  };
  const auto read_target = [&] {
    std::ifstream in(target);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // The emergency stop engaged during the effect.
  played.answer = contracted_write([] { foundation::engage_input_halt("owner stop", false); });
  EXPECT_EQ(outcome_of(run("files.write", Json{{"path", "~/notes.txt"}, {"content", "replaced"}})),
            "effect_outcome_indeterminate: the global halt epoch changed during the effect; release cannot revive this "
            "permit and automatic retry is forbidden");
  // The answer above says nothing of an undo; the restored content is what shows that it happened.
  EXPECT_EQ(read_target(), "hello");
  release_halt();

  // The completion receipt cannot be written.
  played.answer = contracted_write([&] {
    fs::rename(ledger, aside);
    fs::create_symlink(aside, ledger);
  });
  const auto failed = run("files.write", Json{{"path", "~/notes.txt"}, {"content", "replaced"}});
  // The ledger is put back before the outcome is examined, so the checks and the fixture's
  // clean-up find it in place.
  fs::remove(ledger);
  fs::rename(aside, ledger);
  // Since the write was undone, this is the plain audit failure that a read gets, and not the
  // unknown outcome given to a mkdir that has no undo reference.
  EXPECT_EQ(outcome_of(failed), "audit_unavailable: durable local tool audit failed: ledger_unavailable");
  EXPECT_EQ(read_target(), "hello");
  std::vector<std::string> names;
  // A finished undo must leave no staging or backup file beside the target. The names are gathered
  // from the home folder itself, without going into its subfolders.
  for (const auto& entry : fs::directory_iterator(home.path())) names.push_back(entry.path().filename().string());
  for (const std::string& name : names)
    EXPECT_FALSE(name.starts_with(".zorvik-stage-") || name.starts_with(".zorvik-backup-")) << name;
}

// Material calls take two dispatches: the first is held as a proposal, and the second runs with an
// approval made for it. These tests call dispatch_local_tool directly, so both dispatches keep the
// same expected sequence number.
class ApprovedDeleteTest : public LocalDispatchTest {
 protected:
  fs::path doomed;

  // Holds the delete, then approves exactly that call as the owner's confirmation would.
  broker::LocalToolInvocation approved_delete() {
    doomed = home.path() / "doomed.txt";
    // The file has to exist before the first dispatch, which captures the facts about it that go
    // into the proposal.
    std::ofstream(doomed) << "old";
    const Json args{{"path", "~/doomed.txt"}};
    broker::LocalToolInvocation held = invocation("files.deletePermanent", args);
    auto outcome = dispatch_local_tool(context, held, now_ms);
    EXPECT_TRUE(outcome && std::holds_alternative<broker::MaterialProposal>(*outcome));
    const auto proposal = std::get<broker::MaterialProposal>(*outcome);

    // Copied from the held call so that nothing but the approval reference differs. The same
    // reference is then the key under which the approved action is looked up.
    broker::LocalToolInvocation approved = held;
    approved.approval_ref = "approval-1";
    const broker::ApprovedMaterialAction action = broker::approve_exactly(context, proposal, approved, now_ms);
    context.approved_material_actions["approval-1"] = action;
    context.approved_host_facts = proposal.captured_host_facts;
    return approved;
  }
};

TEST_F(ApprovedDeleteTest, ApprovedDeleteRunsFromItsReviewedFactsAndCompletes) {
  const broker::LocalToolInvocation approved = approved_delete();
  played.answer = [] { return Result<Json>(Json{{"deleted", true}}); };
  const auto r = dispatch_local_tool(context, approved, now_ms);
  ASSERT_TRUE(r) << outcome_of(r);
  EXPECT_EQ(std::get<CallResult>(*r).note, "Permanently deleted ~/doomed.txt");
  // One call in all: holding the proposal did not reach the executor.
  ASSERT_EQ(played.calls.size(), 1u);
  EXPECT_EQ(played.calls[0].tool_name, "files.deletePermanent");
  ASSERT_TRUE(played.calls[0].facts.has_value());
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the wrong
  // type becomes a test failure on the next line.
  const auto* reviewed = std::any_cast<files::DeleteTargetFacts>(&*played.calls[0].facts);
  ASSERT_NE(reviewed, nullptr);
  // The file is still there to be resolved, because the played executor reports a deletion without
  // carrying one out.
  EXPECT_EQ(reviewed->canonical_path, fs::canonical(doomed).string());
  EXPECT_EQ(last_records(1), "completed:dispatch_completed\n");
}

// A material failure with no further word leaves open whether the deletion began. The executor's
// own code therefore goes into the record alone, and the caller is told not to retry.
TEST_F(ApprovedDeleteTest, FailedMaterialEffectIsUnknownAndIndeterminate) {
  const broker::LocalToolInvocation approved = approved_delete();
  played.answer = [] { return Result<Json>(fail(Error{"io", "disk went away"})); };
  EXPECT_EQ(outcome_of(dispatch_local_tool(context, approved, now_ms)),
            "material_outcome_unknown: material action may have started; automatic retry is forbidden");
  EXPECT_EQ(last_records(1), "indeterminate:host_dispatch_failed:io\n");
}

// The executor's own word that it refused before anything was started makes a plain failure of
// a material call: its error as it was, a failed record, nothing left in doubt for the owner.
TEST_F(ApprovedDeleteTest, AMaterialRefusalBeforeAnythingStartedIsAPlainFailure) {
  const broker::LocalToolInvocation approved = approved_delete();
  played.answer = [] {
    return Result<Json>(fail(toolkit::nothing_started(Error{"target_changed", "the file changed after review"})));
  };
  EXPECT_EQ(outcome_of(dispatch_local_tool(context, approved, now_ms)),
            "target_changed: the file changed after review");
  EXPECT_EQ(last_records(1), "failed:host_dispatch_failed:target_changed\n");
  // The record's state and the ledger's list of open questions must agree: a plain failure may not
  // appear among the executions in doubt.
  const auto in_doubt = ledger::list_indeterminate_executions(context.ledger);
  ASSERT_TRUE(in_doubt);
  EXPECT_TRUE(in_doubt->empty());
}

}  // namespace
}  // namespace zorvik::broker
