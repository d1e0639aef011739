// The typed call entry on a temporary home with a real ledger: a read tool end to end with its
// records, the ledger's refusals reported before anything else, a held permanent delete filed
// for the owner with nothing run or reserved, the invocation it builds, and the error mapping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "core/broker/approval_card.h"
#include "core/broker/broker.h"
#include "core/broker/catalog.h"
#include "core/broker/held_calls.h"
#include "core/broker/toolcall_fixture.h"
#include "core/ledger/ledger_fixture.h"
#include "support/program_tools.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;

std::string error_of(const Result<CallOutcome>& r) {
  if (!r) return r.error().code + ": " + r.error().message;
  return std::holds_alternative<CallResult>(*r) ? "completed" : "held";
}

bool is_lower_hex(const std::string& text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

using PlannedCallTest = ToolCallHome;

TEST_F(PlannedCallTest, TimeNowCompletesWithOneExecutionAndItsThreeRecords) {
  const auto outcome = run_planned("time.now", Json::object());
  ASSERT_EQ(error_of(outcome), "completed");
  const CallResult* result = &std::get<CallResult>(*outcome);
  EXPECT_EQ(result->tool_name, "time.now");
  EXPECT_EQ(result->audit_kind, broker::find_local_tool("time.now")->audit_event);
  EXPECT_EQ(result->note, "Read local system time");
  EXPECT_EQ(result->output_digest, sha256_hex_text(json_text(result->output)));
  EXPECT_TRUE(result->output.is_object());

  EXPECT_EQ(ledger_sql("SELECT tool_name, governance_class, terminal_outcome, terminal_event_id FROM executions;"),
            "time.now|read|completed|" + result->audit_event_id + "\n");
  EXPECT_EQ(ledger_sql("SELECT group_concat(outcome, ',') FROM (SELECT outcome FROM audit_events ORDER BY rowid);"),
            "attempted,intent_persisted,completed\n");
}

TEST_F(PlannedCallTest, LedgerFailuresComeFirstAndLeaveTheLedgerAsItWas) {
  // A home whose ledger a later version created.
  test::TempDir other;
  test::ScopedEnv other_home{"HOME", other.path().string()};
  const fs::path newer = other.path() / ".zorvik-studio" / "local-tool-broker" / "v1" / "ledger.sqlite3";
  fs::create_directories(newer.parent_path());
  test::sqlite3_cli(newer, "CREATE TABLE executions (execution_id TEXT PRIMARY KEY); PRAGMA user_version = 2;");
  for (const char* tool : {"time.now", "no.such.tool"}) {
    EXPECT_EQ(error_of(run_planned(tool, Json::object())),
              "local_tool_audit_unavailable: open durable local tool ledger: ledger_schema_newer")
        << tool;
  }
  EXPECT_EQ(test::sqlite3_cli(newer, "PRAGMA user_version;"), "2\n");

  // A ledger folder that is a link to another folder.
  const fs::path folder = newer.parent_path();
  fs::remove_all(folder);
  const fs::path elsewhere = other.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_EQ(error_of(run_planned("time.now", Json::object())),
            "local_tool_audit_unavailable: open durable local tool ledger: ledger_unavailable");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(PlannedCallTest, UncataloguedToolIsNamedWithAWorkingLedger) {
  EXPECT_EQ(error_of(run_planned("files.nope", Json::object())),
            "local_tool_tool_not_found: files.nope is not catalogued");
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM audit_events;"), "0\n");
}

TEST_F(PlannedCallTest, HeldPermanentDeleteIsFiledForTheOwnerAndNothingRuns) {
  const fs::path doomed = home.path() / "doomed.txt";
  std::ofstream(doomed) << "keep me";
  const Json args{{"path", "~/doomed.txt"}};
  const auto outcome = run_planned("files.deletePermanent", args);
  ASSERT_EQ(error_of(outcome), "held");
  const HeldCall& held = std::get<HeldCall>(*outcome);
  const std::string card = broker::render_approval_card_text(invocation("files.deletePermanent", args));
  const std::string head = "files.deletePermanent requires exact-action step-up before execution: " + card +
                           ". No side effect occurred. Proposal id: ";
  EXPECT_EQ(held.message, head + held.proposal_id);
  const std::string& proposal_id = held.proposal_id;
  EXPECT_TRUE(is_lower_hex(proposal_id, 64)) << proposal_id;
  EXPECT_EQ(held.invocation.args, args);

  EXPECT_TRUE(fs::exists(doomed));
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM executions;"), "0\n");
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM claims;"), "0\n");
  EXPECT_EQ(last_records(2), "attempted:dispatch_attempted,awaiting_approval:approval_required\n");

  const auto entry = broker::test_seams::held_entry(test::program_broker().held_calls(), proposal_id);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->proposal.tool_name, "files.deletePermanent");
  EXPECT_EQ(entry->invocation.args, args);
  EXPECT_FALSE(entry->challenge.has_value());
}

TEST_F(PlannedCallTest, UnbuiltToolAnswersTheSharedRefusalAndClosesItsExecution) {
  // Every tool of the catalogue is built in this program, so the table handed to the broker here
  // lacks one of them, as a build without that tool's area would.
  const toolkit::ToolTable whole = test::program_broker().tools();
  std::vector<toolkit::ToolSpec> kept;
  for (const std::string_view name : whole.names()) {
    if (name != "telegram.status") kept.push_back(*whole.find(name));
  }
  broker::test_seams::replace_tools(test::program_broker(),
                                    toolkit::ToolTable::join({std::span<const toolkit::ToolSpec>(kept)}));
  const auto answer = error_of(run_planned("telegram.status", Json::object()));
  broker::test_seams::replace_tools(test::program_broker(), whole);
  EXPECT_EQ(answer, "local_tool_unavailable: telegram.status is not available in this build");
  // Nothing ran: the reserved execution is closed as failed with the refusal's code.
  EXPECT_EQ(last_records(1), "failed:host_dispatch_failed:unavailable\n");
  EXPECT_EQ(ledger_sql("SELECT terminal_outcome FROM executions;"), "failed\n");
}

TEST_F(PlannedCallTest, CapabilitiesOnlyTheOwnerExercisesAreRefused) {
  EXPECT_EQ(typed_call_capabilities().size(), 50u);
  for (const char* tool : {"runtime.restart", "tools.authored.approve"}) {
    const Json args = std::string(tool) == "runtime.restart" ? Json{{"reason", "stuck"}} : Json{{"name", "t"}};
    EXPECT_EQ(error_of(run_planned(tool, args)),
              "local_tool_capability_denied: required local tool capability is not granted")
        << tool;
  }
}

TEST_F(PlannedCallTest, InvocationCarriesTheCatalogueEntryAndAFreshNonce) {
  const auto first = build_typed_invocation("s", "t", 3, "files.write", Json{{"path", "a"}}, 1000);
  const auto second = build_typed_invocation("s", "t", 3, "files.write", Json{{"path", "a"}}, 1000);
  ASSERT_TRUE(first && second);
  const broker::LocalToolDefinition& tool = *broker::find_local_tool("files.write");
  EXPECT_EQ(first->schema_sha256, sha256_hex_text(tool.input_schema));
  EXPECT_EQ(first->governance_class, broker::ToolAccess::write);
  EXPECT_EQ(first->required_capabilities, std::vector<std::string>(tool.capabilities.begin(), tool.capabilities.end()));
  EXPECT_EQ(first->expires_at_ms, 61000u);
  EXPECT_FALSE(first->approval_ref.has_value());
  for (const auto* inv : {&*first, &*second}) {
    ASSERT_EQ(inv->nonce.substr(0, 2), "n-");
    EXPECT_TRUE(is_lower_hex(inv->nonce.substr(2), 32)) << inv->nonce;
  }
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_EQ(build_typed_invocation("s", "t", 3, "Files.write", Json::object(), 1000).error(),
            (Error{"tool_not_found", "Files.write is not catalogued"}));
}

TEST(TypedToolCallError, CodesAreSluggedAndMessagesBounded) {
  struct Case {
    Error in;
    Error out;
  };
  const std::string long_code(60, 'a');
  const std::string accented = "\xC3\xA9";  // two bytes, one character
  std::string over;
  for (int i = 0; i < 401; ++i) over += accented;
  std::string exact;
  for (int i = 0; i < 400; ++i) exact += accented;
  const std::vector<Case> cases = {
      {{"Ledger Unavailable!", "m"}, {"local_tool_edgernavailable", "m"}},
      {{"", "m"}, {"local_tool_other", "m"}},
      {{"!!!", "m"}, {"local_tool_other", "m"}},
      {{long_code, "m"}, {"local_tool_" + long_code.substr(0, 48), "m"}},
      {{"x.y_z-1", "  spaced out \n"}, {"local_tool_x.y_z-1", "spaced out"}},
      {{"x", "   "}, {"local_tool_x", "Typed local-tool dispatch failed."}},
      {{"x", over}, {"local_tool_x", exact}},
      {{"x", exact}, {"local_tool_x", exact}},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_call_error(c.in), c.out) << c.in.code << " / " << c.in.message;
}

}  // namespace
}  // namespace zorvik::broker
