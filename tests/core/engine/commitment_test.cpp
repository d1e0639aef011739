// Commitment and hand-off: a committed turn runs a scripted loop and leaves both signed files; a
// turn id with a verified end is refused without running, a tampered end is refused as invalid,
// a short-lived authority conflicts, and the preconditions after commitment end the turn with
// a terminal record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/version.h"
#include "core/engine/commitment.h"
#include "core/engine/evidence_records.h"
#include "core/engine/evidence_test_home.h"
#include "core/engine/evidence_test_keys.h"
#include "support/test_support.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;
using model::ModelRole;
using test::EvidenceHome;

// Runs whole turns through commitment with a scripted loop in place of a real model, then reads
// back what was left on disk. Admission inputs are committed first, which yields the committed
// turn that the loop runs under, and the end is written as a terminal record bound to the accepted
// one. A refusal at commitment leaves the loop uncalled, whereas a failure after it still leaves a
// signed terminal record. The tests tell the two apart by the loop's run count and the files.
ModelResponse reported(ModelRole role) {
  ModelResponse r;
  r.text = R"({"ok":true})";
  r.provider_model = "gpt-test";
  r.provider_reported = true;
  r.role = role;
  return r;
}

// Plan, reflect, respond: three accepted model calls, then the reply.
struct ScriptedLoop {
  // Counts entries into the loop, which is how a test proves that a refused turn was not executed
  // again.
  int runs = 0;
  TurnLoop loop() {
    // The returned loop holds a pointer to this object, so the object must outlive each run that
    // uses it.
    return [this](TurnHandOff& turn) -> std::expected<TurnLoopResult, TurnFailure> {
      ++runs;
      for (const char* purpose : {"plan", "reflect", "respond"}) {
        // A call goes through three steps in this order: begin opens a trace and gives its index,
        // the check compares the reply with the expected role at that index, and the label closes
        // it as accepted. Any failure ends the loop at once and becomes the turn's failure.
        auto index = begin_model_call(turn.log, purpose, turn.role, kNoModelLimit, kNoModelLimit);
        if (!index) return std::unexpected(index.error());
        if (auto ok = check_model_trace(turn.log, *index, turn.role, reported(turn.role)); !ok) {
          return std::unexpected(ok.error());
        }
        if (auto ok = label_model_call_outcome(turn.log, "accepted", true, kNoModelLimit); !ok) {
          return std::unexpected(ok.error());
        }
      }
      return TurnLoopResult{.reply = "It is 10:00."};
    };
  }
};

// Holds one isolated home with everything a turn needs. The end context stores the address of this
// object's own stop signal, so a copy of the object would still point at the original's signal.
struct Turn {
  EvidenceHome env;
  StopChannel channel = StopChannel::make();
  TurnEndContext end;
  ScriptedLoop script;

  Turn() {
    end.stop = &channel.signal;
    end.seal_before_commit = false;
    end.started = std::chrono::steady_clock::now();
  }

  // Built anew for each run, because running a turn consumes its inputs; the default is a turn
  // that passes the preconditions.
  CommittedTurnInputs inputs(std::string_view desktop_text = "What time is it?") {
    context::InstructionContext context;
    context.route.role = ModelRole::Dovan;
    return CommittedTurnInputs{assemble_turn_prompt(desktop_text),
                               TurnInstructionContext{{}, context, std::string("rendered context"), "rendered context"},
                               SecretString(std::string("bearer-token"))};
  }

  // Commits and runs in one go. A refusal at commitment is returned as it is, and the loop is not
  // called.
  Result<TurnResult> run(const AcceptedInputs& admitted, CommittedTurnInputs in) {
    auto committed = commit_accepted_turn(admitted);
    if (!committed) return std::unexpected(committed.error());
    return run_committed_turn(std::move(*committed), std::move(in), end, script.loop());
  }
};

void expect_evidence_file(const fs::path& path) {
  const std::string bytes = zorvik::test::read_text_file(path);
  EXPECT_LE(bytes.size(), 16384U);
  ASSERT_FALSE(bytes.empty());
  // The first line feed being the last byte proves both that there is exactly one and that the
  // file ends with it. The check for an empty file has to come before, as size() - 1 would wrap
  // around.
  EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << "one line and a line feed";
  EXPECT_EQ(zorvik::test::mode_of(path), 0600U);
  // A second link would be another name under which the same signed bytes could be changed.
  EXPECT_EQ(fs::hard_link_count(path), 1U);
}

TEST(Commitment, CompletedTurnLeavesBothSignedFiles) {
  Turn turn;
  const AcceptedInputs admitted = turn.env.inputs("turn-complete");
  auto result = turn.run(admitted, turn.inputs());
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "It is 10:00.");
  EXPECT_EQ(turn.script.runs, 1);

  const fs::path accepted_path = turn.env.root() / "turn-complete.agent-session-accepted-v1.json";
  const fs::path terminal_path = turn.env.root() / "turn-complete.agent-session-terminal-v1.json";
  expect_evidence_file(accepted_path);
  expect_evidence_file(terminal_path);
  // The raw bytes are kept as well as the parsed record, because the terminal record refers to the
  // hash of the file exactly as written, line feed included.
  const std::string accepted_bytes = zorvik::test::read_text_file(accepted_path);
  auto accepted = parse_accepted_record(accepted_bytes);
  auto terminal = parse_terminal_record(zorvik::test::read_text_file(terminal_path));
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ(accepted->app_version, kAppVersion);
  EXPECT_EQ(accepted->context_sha256, sha256_hex_text(admitted.accepted_context));
  EXPECT_EQ(accepted->deadline_ms, 90002U);
  EXPECT_EQ(terminal->accepted_record_sha256, sha256_hex_text(accepted_bytes));
  EXPECT_EQ(terminal->response_sha256, sha256_hex_text("It is 10:00."));
  EXPECT_EQ(terminal->status, TurnStatus::completed);
  // One successful phase for each call the script labelled accepted: plan, reflect and respond.
  EXPECT_EQ(terminal->successful_model_phases, 3U);
  ASSERT_EQ(terminal->model_calls.size(), 3U);
  for (const auto& trace : terminal->model_calls) {
    EXPECT_EQ(trace.outcome_status, "response_received");
    EXPECT_EQ(trace.validation_status, "accepted");
  }
  const std::string& key = turn.env.identity.public_key;
  // Both signatures checked by OpenSSL over the schema label, a line feed and the record without them.
  EXPECT_TRUE(test::openssl_verifies(key, accepted->signature, *accepted_signing_payload(*accepted)));
  EXPECT_TRUE(test::openssl_verifies(key, terminal->signature, *terminal_signing_payload(*terminal)));
}

TEST(Commitment, FailedLoopLeavesItsTracesInTheTerminalRecord) {
  Turn turn;
  // A stream that never reports its model.
  TurnLoop loop = [](TurnHandOff& h) -> std::expected<TurnLoopResult, TurnFailure> {
    auto index = begin_model_call(h.log, "plan", h.role, kNoModelLimit, kNoModelLimit);
    ModelResponse unreported = reported(h.role);
    // Everything else in the reply is good, so only the missing report of the model can cause the
    // failure.
    unreported.provider_reported = false;
    auto checked = check_model_trace(h.log, *index, h.role, unreported);
    return std::unexpected(checked.error());
  };
  // Commitment and run are called separately here, because Turn::run would use the scripted loop.
  auto committed = commit_accepted_turn(turn.env.inputs("turn-unreported"));
  ASSERT_TRUE(committed.has_value());
  auto ended = run_committed_turn(std::move(*committed), turn.inputs(), turn.end, loop);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, "model_provenance_missing");
  auto terminal = parse_terminal_record(
      zorvik::test::read_text_file(turn.env.root() / "turn-unreported.agent-session-terminal-v1.json"));
  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ(terminal->error_kind, "model_provenance_missing");
  // The call counts even though its reply was rejected, and its trace says why. With no reply to
  // the user there is no response hash.
  EXPECT_EQ(terminal->model_calls_total, 1U);
  ASSERT_EQ(terminal->model_calls.size(), 1U);
  EXPECT_EQ(terminal->model_calls[0].validation_status, "invalid_provenance");
  EXPECT_FALSE(terminal->response_sha256.has_value());
}

TEST(Commitment, TurnWithAVerifiedEndIsNotRunAgain) {
  Turn turn;
  const AcceptedInputs admitted = turn.env.inputs("turn-again");
  ASSERT_TRUE(turn.run(admitted, turn.inputs()).has_value());
  // The same admission is used, so nothing but the terminal file on disk sets the second run apart
  // from the first.
  auto again = turn.run(admitted, turn.inputs());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            turn_refusal_new("turn_already_terminal",
                             "This turn already has a verified terminal outcome and was not re-executed."));
  EXPECT_EQ(turn.script.runs, 1);
}

TEST(Commitment, TamperedEndIsRefusedAsInvalid) {
  Turn turn;
  const AcceptedInputs admitted = turn.env.inputs("turn-tampered");
  ASSERT_TRUE(turn.run(admitted, turn.inputs()).has_value());
  const fs::path terminal_path = turn.env.root() / "turn-tampered.agent-session-terminal-v1.json";
  std::string bytes = zorvik::test::read_text_file(terminal_path);
  // Flip one character of the signature, keeping it base64url.
  const auto at = bytes.find("\"signature\":\"") + 13;
  bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
  // The writer leaves an existing file alone, so the old one must go first. Writing through it
  // again keeps the file form the reader expects, and the signature remains the only thing wrong.
  fs::remove(terminal_path);
  ASSERT_TRUE(write_evidence_once(terminal_path, bytes).has_value());

  auto refused = turn.run(admitted, turn.inputs());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), terminal_persistence_failed("existing_terminal_invalid"));
  EXPECT_EQ(refused.error().message, "The AgentSession terminal outcome could not be durably signed.");
  // A damaged end does not count as no end: the turn is refused and not run a second time.
  EXPECT_EQ(turn.script.runs, 1);
}

TEST(Commitment, AuthorityThatEndsBeforeTheDeadlineConflicts) {
  Turn turn;
  AcceptedInputs admitted = turn.env.inputs("turn-short");
  admitted.compute_deadline = std::chrono::seconds(60);
  // The authority ends after 30 seconds, but the turn may compute for 60, so it could outlive its
  // own permission.
  admitted.authority_expires_at_ms = EvidenceHome::now_ms() + 30000;
  auto refused = turn.run(admitted, turn.inputs());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), turn_refusal_new("accepted_turn_conflict",
                                              "Existing accepted turn authority or request binding conflicts."));
  // The refusal came before commitment, so there is no end to record.
  EXPECT_FALSE(fs::exists(turn.env.root() / "turn-short.agent-session-terminal-v1.json"));

  // A record that reads back different from what admission produced conflicts as well.
  const AcceptedInputs other = turn.env.inputs("turn-other");
  auto committed = persist_accepted_record(other);
  ASSERT_TRUE(committed.has_value());
  EXPECT_TRUE(verify_accepted_record_binding(*committed, other, EvidenceHome::now_ms()));
  AcceptedInputs changed = other;
  // Only the prompt differs, while the turn, the session and the authority stay the same; the
  // binding covers the request and not just the ids.
  changed.prompt = "Something else";
  EXPECT_FALSE(verify_accepted_record_binding(*committed, changed, EvidenceHome::now_ms()));
}

TEST(Commitment, PreconditionsAfterCommitmentEndTheTurnWithARecord) {
  struct Case {
    std::string turn_id;
    std::function<void(CommittedTurnInputs&)> change;
    std::string code;
  };
  // Each change breaks one precondition of otherwise good inputs: a prompt of nothing but white
  // space, a context that failed to build, and missing credentials.
  const std::vector<Case> cases = {
      {"turn-blank", [](CommittedTurnInputs& in) { in.prompt = assemble_turn_prompt(" \n \n"); },
       "host_eligibility_empty"},
      {"turn-ctx",
       [](CommittedTurnInputs& in) {
         in.context.outcome = std::unexpected(turn_failure_new("context_too_large", "big"));
       },
       "context_too_large"},
      {"turn-nocred", [](CommittedTurnInputs& in) { in.credentials.reset(); }, "authority_unavailable"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that records and run counts do not carry over.
    Turn turn;
    CommittedTurnInputs in = turn.inputs();
    c.change(in);
    auto ended = turn.run(turn.env.inputs(c.turn_id), std::move(in));
    ASSERT_FALSE(ended.has_value()) << c.turn_id;
    EXPECT_EQ(ended.error().code, c.code);
    // The loop was not entered, yet the record exists: once a turn is committed, each of these
    // ends is signed like any other, with the refusal's code as its error kind.
    EXPECT_EQ(turn.script.runs, 0);
    auto terminal = parse_terminal_record(
        zorvik::test::read_text_file(turn.env.root() / (c.turn_id + ".agent-session-terminal-v1.json")));
    ASSERT_TRUE(terminal.has_value()) << c.turn_id;
    EXPECT_EQ(terminal->error_kind, c.code);
    EXPECT_EQ(terminal->status, TurnStatus::failed);
  }
}

}  // namespace
}  // namespace zorvik::engine
