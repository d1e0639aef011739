// The end of a committed turn: the audit message form, the active-turn seal against a racing
// stop, and the terminal record, result and failure event of completed, failed, cancelled and
// unwritable turns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "core/engine/active_turns.h"
#include "core/engine/evidence_records.h"
#include "core/engine/evidence_tasks.h"
#include "core/engine/evidence_test_home.h"
#include "core/engine/turn_end.h"
#include "core/engine/turn_progress.h"
#include "support/test_support.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;
using test::EvidenceHome;

// The home path becomes ~, each run of whitespace, Unicode spaces included, becomes one space, the
// ends are trimmed, and the result is held to 200 characters.
TEST(TurnEnd, NormalizeAuditMessage) {
  zorvik::test::ScopedEnv home("HOME", "/home/owner");
  const std::string long_text(250, 'x');
  struct Case {
    std::string in;
    std::string out;
  };
  // In the row of 199 a's, one é is kept as the 200th character. It takes two bytes in UTF-8, so
  // the result is 201 bytes long and a byte limit would have split it.
  const std::vector<Case> cases = {
      {"open /home/owner/notes.txt failed", "open ~/notes.txt failed"},
      {"/home/owner and /home/owner/x", "~ and ~/x"},
      {"  two   spaces\n\nand\tlines  ", "two spaces and lines"},
      {"non\u00a0breaking\u2003space", "non breaking space"},
      {long_text, std::string(200, 'x')},
      {std::string(199, 'a') + "\u00e9\u00e9", std::string(199, 'a') + "\u00e9"},  // characters, not bytes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_audit_message(c.in), c.out) << c.in;

  // A home of one character is never replaced.
  zorvik::test::ScopedEnv root("HOME", "/");
  // Replacing a home of "/" would turn this into "~etc/hosts" and damage every absolute path.
  EXPECT_EQ(normalize_audit_message("/etc/hosts"), "/etc/hosts");
}

TEST(ActiveTurns, SealRefusesMissingAndSealedEntries) {
  auto channel = StopChannel::make();
  // The registry takes the sending half, while the signal stays in channel for the seal to read.
  auto registration = active_turns().enter("seal-1", std::move(channel.sender));
  ASSERT_TRUE(registration.has_value());
  auto other = StopChannel::make();
  EXPECT_FALSE(active_turns().enter("seal-1", std::move(other.sender)).has_value());
  // The refused entry's sender was released: that signal is closed, not stopped.
  EXPECT_EQ(other.signal.poll(), StopPoll::closed);

  // The answer has two layers: whether the seal was made, and inside it whether a stop had fired
  // first. Here it was made and no stop was seen.
  auto sealed = active_turns().seal("seal-1", channel.signal);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_FALSE(*sealed);
  EXPECT_EQ(active_turns().seal("seal-1", channel.signal).error().message, "active turn is already sealed");
  // A stop after the seal reaches nothing.
  EXPECT_FALSE(active_turns().cancel("seal-1").cancelled);
  // Releasing the registration removes the entry, so the next seal reports it missing and no
  // longer already sealed.
  registration.reset();
  EXPECT_EQ(active_turns().seal("seal-1", channel.signal).error().message, "active turn is missing at commit");
}

TEST(ActiveTurns, StopFiredBeforeTheSealIsSeen) {
  auto channel = StopChannel::make();
  auto registration = active_turns().enter("seal-2", std::move(channel.sender));
  ASSERT_TRUE(registration.has_value());
  auto cancelled = active_turns().cancel("seal-2");
  EXPECT_TRUE(cancelled.cancelled);
  // The count still includes the stopped turn: firing the stop uses up the sender but leaves the
  // entry until its registration goes.
  EXPECT_EQ(cancelled.active_turns, 1U);
  // The sender is gone: a second stop of the same turn counts for nothing.
  auto again = active_turns().cancel("seal-2");
  EXPECT_FALSE(again.cancelled);
  EXPECT_EQ(again.active_turns, 1U);
  // An earlier stop does not make the seal fail. It succeeds and carries true, which leaves the
  // caller to end the turn as cancelled.
  auto sealed = active_turns().seal("seal-2", channel.signal);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(*sealed);
}

TEST(ActiveTurns, StopRacingTheSealIsEitherSeenOrRefused) {
  // Repeated because either thread may win in a given round, and both orders must satisfy the same
  // check. A new id per round keeps the entries apart.
  for (int round = 0; round < 200; ++round) {
    const std::string id = "race-" + std::to_string(round);
    auto channel = StopChannel::make();
    auto registration = active_turns().enter(id, std::move(channel.sender));
    ASSERT_TRUE(registration.has_value());
    // A plain bool is enough: the other thread writes it and it is read only after join, which
    // orders the two.
    bool fired = false;
    std::thread stopper([&] { fired = active_turns().cancel(id).cancelled; });
    auto sealed = active_turns().seal(id, channel.signal);
    // The join has to come before the ASSERT below. A failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    stopper.join();
    ASSERT_TRUE(sealed.has_value());
    // A stop that got in before the seal is reported by it; one that came after fired nothing.
    EXPECT_EQ(*sealed, fired) << round;
  }
}

// A committed turn in a temporary home, with its accepted record written.
struct CommittedHome {
  EvidenceHome env;
  TurnEndContext end;
  ModelCallLog log;
  StopChannel channel = StopChannel::make();

  // The accepted record is written first because its result, kept in end.evidence, holds the paths
  // that end_turn and the checks below work with.
  explicit CommittedHome(const std::string& turn_id) {
    auto accepted = persist_accepted_record(env.inputs(turn_id));
    EXPECT_TRUE(accepted.has_value()) << accepted.error().message;
    end.evidence = *accepted;
    // A fixed key, so a test can compute the same keyed digests and compare them with the audit
    // event.
    end.privacy_key = [] {
      foundation::SessionDigestKey k;
      k.fill(9);
      return k;
    }();
    // This points into the object itself, so a CommittedHome must stay where it was built; a copy
    // or move would leave the pointer on the old one. Moving the sender out of channel does not
    // disturb the signal.
    end.stop = &channel.signal;
    // With this on, a test must register its turn before end_turn or the seal fails. Tests that
    // register nothing and are not about sealing turn it off.
    end.seal_before_commit = true;
    end.started = std::chrono::steady_clock::now();
  }

  // Reads the record back from disk and checks its signature with the home's public key, so each
  // test that calls this also proves the record was signed.
  TerminalRecord terminal() const {
    auto bytes = read_evidence_settled(end.evidence.terminal_path);
    EXPECT_TRUE(bytes.has_value());
    auto record = parse_terminal_record(bytes.value_or(""));
    EXPECT_TRUE(record.has_value());
    EXPECT_TRUE(verify_terminal_record(*record, env.identity.public_key).has_value());
    return *record;
  }

  // A log that was never created reads as no lines, so an empty result means that no event was
  // written.
  std::vector<Json> audit_lines() const {
    std::vector<Json> out;
    std::ifstream in(env.home.path() / ".zorvik-studio" / "audit.log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

TEST(TurnEnd, CompletedTurnIsSealedCommittedAndReturned) {
  CommittedHome turn("turn-done");
  // Registered here so that the missing snapshot after end_turn shows a removal and not a record
  // that never existed.
  register_turn_progress("turn-done");
  auto registration = active_turns().enter("turn-done", std::move(turn.channel.sender));
  ASSERT_TRUE(registration.has_value());
  TurnLoopResult loop;
  loop.reply = "Sorted 3 files.";
  loop.receipt_entries = {Json{{"assetId", "local-path:sha256:ab"}}};
  loop.call_entries = {Json{{"toolName", "files.move"}}};
  loop.terminal_state = "completed";

  auto result = end_turn(loop, turn.end, turn.log);
  ASSERT_TRUE(result.has_value()) << result.error().code;
  EXPECT_EQ(result->text, "Sorted 3 files.");
  // The names shift between the two types: the loop's receipt_entries come back as evidence, and
  // its call_entries come back as receipts.
  EXPECT_EQ(result->evidence, loop.receipt_entries);
  EXPECT_EQ(result->receipts, loop.call_entries);
  EXPECT_EQ(result->status, "completed");
  EXPECT_EQ(result->runtime_backend, "agent_session");
  EXPECT_EQ(result->session_id, "session-1");
  // The progress record is gone, the entry sealed, the record signed with the answer's digest.
  EXPECT_FALSE(session_progress_snapshot("turn-done").has_value());
  // The registration is still alive at this point, so the stop fails because the entry is sealed
  // and not because it is gone.
  EXPECT_FALSE(active_turns().cancel("turn-done").cancelled);
  const TerminalRecord record = turn.terminal();
  EXPECT_EQ(record.status, TurnStatus::completed);
  EXPECT_EQ(record.response_sha256, sha256_hex_text("Sorted 3 files."));
  // The terminal record is tied to the accepted one by a hash over that file's exact bytes.
  EXPECT_EQ(record.accepted_record_sha256,
            sha256_hex_text(zorvik::test::read_text_file(turn.end.evidence.accepted_path)));
  EXPECT_TRUE(turn.audit_lines().empty());
}

TEST(TurnEnd, StopBeforeTheEndCancelsASuccessfulLoopWithoutAFailureEvent) {
  CommittedHome turn("turn-stopped");
  auto registration = active_turns().enter("turn-stopped", std::move(turn.channel.sender));
  ASSERT_TRUE(registration.has_value());
  ASSERT_TRUE(active_turns().cancel("turn-stopped").cancelled);
  // The loop reports success, but the stop came before the seal, so the reply is discarded: the
  // caller gets the cancelled refusal and the record holds no response digest.
  auto result = end_turn(TurnLoopResult{.reply = "done"}, turn.end, turn.log);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), turn_refusal_new("cancelled", "Stopped by user."));
  const TerminalRecord record = turn.terminal();
  EXPECT_EQ(record.status, TurnStatus::cancelled);
  EXPECT_EQ(record.error_kind, "cancelled");
  EXPECT_FALSE(record.response_sha256.has_value());
  EXPECT_TRUE(turn.audit_lines().empty());
}

TEST(TurnEnd, FailedTurnIsAuditedByDigestOnly) {
  CommittedHome turn("turn-failed");
  turn.end.seal_before_commit = false;
  const TurnFailure error =
      turn_failure_new("host_eligibility_empty", "The owner message was empty after host normalization.");
  // A failed loop arrives as the unexpected side of the same argument, and its inner error reaches
  // the caller unchanged once the record is written.
  auto result = end_turn(std::unexpected(error), turn.end, turn.log);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error.error);
  EXPECT_EQ(turn.terminal().error_kind, "host_eligibility_empty");

  const auto lines = turn.audit_lines();
  ASSERT_EQ(lines.size(), 1U);
  const Json& event = lines[0];
  EXPECT_EQ(event["kind"], "agent.turn.failed");
  EXPECT_EQ(event["severity"], "warning");
  EXPECT_EQ(event["summary"], "Turn ended failed: host_eligibility_empty");
  EXPECT_EQ(event["tenantId"], "tenant");
  const Json& details = event["details"];
  EXPECT_EQ(details["terminalRecordPersisted"], true);
  EXPECT_EQ(details["failureKind"], "host_eligibility_empty");
  // The ids appear in the event only as digests under the turn's privacy key, so matching an event
  // to a turn takes that key.
  EXPECT_EQ(details["turnSha256"], zorvik::foundation::keyed_digest_hex(turn.end.privacy_key, "turn-failed"));
  EXPECT_EQ(details["sessionSha256"], zorvik::foundation::keyed_digest_hex(turn.end.privacy_key, "session-1"));
  // Searches the raw log for the plain turn id. The event kind agent.turn.failed has a dot where
  // the id has a hyphen, so it cannot match by accident.
  EXPECT_EQ(
      zorvik::test::read_text_file(turn.env.home.path() / ".zorvik-studio" / "audit.log.jsonl").find("turn-failed"),
      std::string::npos);
}

TEST(TurnEnd, UnwritableTerminalRecordGivesThePersistenceFailure) {
  CommittedHome turn("turn-unwritable");
  turn.end.seal_before_commit = false;
  // The accepted file no longer matches what the turn committed to.
  fs::remove(turn.end.evidence.accepted_path);
  // The original failure does not reach the caller as such: the persistence failure takes its
  // place and carries the first kind in its details. The audit event is still written, marked as
  // having no terminal record.
  auto failed = end_turn(std::unexpected(turn_failure_new("host_eligibility_empty", "empty")), turn.end, turn.log);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), terminal_persistence_failed("host_eligibility_empty"));
  EXPECT_EQ(failed.error().details, (Json{{"originalOutcomeKind", "host_eligibility_empty"}}));
  // Read before the second end_turn below, so the single line belongs to the first call.
  const auto lines = turn.audit_lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0]["details"]["terminalRecordPersisted"], false);

  // A successful loop meets the same end: without a durable record the reply is withheld, and the
  // details give "completed" as the original outcome.
  auto completed = end_turn(TurnLoopResult{.reply = "x"}, turn.end, turn.log);
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error().details, (Json{{"originalOutcomeKind", "completed"}}));
  EXPECT_FALSE(fs::exists(turn.end.evidence.terminal_path));
}

// Sealing is left on but the turn was never entered, so the seal finds no entry. The successful
// reply becomes a failure, and that failure is itself committed as a signed terminal record.
TEST(TurnEnd, UnregisteredTurnFailsToSeal) {
  CommittedHome turn("turn-unsealed");
  auto result = end_turn(TurnLoopResult{.reply = "x"}, turn.end, turn.log);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "active_turn_commit_failed");
  EXPECT_EQ(turn.terminal().error_kind, "active_turn_commit_failed");
}

}  // namespace
}  // namespace zorvik::engine
