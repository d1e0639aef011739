// Checkpoints of long turns: the trigger, the host digest and its truncation arithmetic, the
// record file and its audit event, the compaction of the trace, the summary, and a whole commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/broker/records.h"
#include "core/engine/checkpoint.h"
#include "core/engine/evidence_files.h"
#include "core/engine/turn_progress.h"
#include "support/test_support.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;

// Drives the checkpoint code of long turns from the decision to take one up to the commit that
// rewrites the trace. The small builders make trace entries as JSON; pure functions are tested on
// them directly, while the tests that write records run in a fixture with a temporary home. A
// commit takes a range and ledger computed from the trace beforehand, then updates the state, the
// summary, the trace, the record file and the progress of a registered turn.
Json tool_entry(std::uint32_t sequence, std::string tool = "files.read") {
  return Json{{"sequence", sequence}, {"status", "completed"}, {"toolName", std::move(tool)}};
}
// A host note carries no sequence. It therefore adds nothing to the covered range, does not count
// as a tool call for the trigger, and shows as #0 in the digest.
Json host_note(std::string note) {
  return Json{{"note", std::move(note)}, {"status", "completed"}, {"toolName", "host.note"}};
}

// Sequences run from first without gaps: a count of 10 starting at 31 gives 31 to 40.
std::vector<Json> tool_entries(std::uint32_t count, std::uint32_t first = 1) {
  std::vector<Json> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(tool_entry(first + i));
  return out;
}

// The second argument is how many entries at the front of the trace came before the current plan.
// At least one of them must be a tool call, but the number of calls is taken over the whole trace.
TEST(Checkpoint, Trigger) {
  std::vector<Json> notes_then_calls = {host_note("a"), host_note("b")};
  for (auto& e : tool_entries(30)) notes_then_calls.push_back(e);
  EXPECT_FALSE(checkpoint_needed(tool_entries(30), 0)) << "all from the current plan";
  EXPECT_FALSE(checkpoint_needed(notes_then_calls, 2)) << "only host notes before the plan";
  // Two notes and one call precede the plan here. That single call is enough, because the other 29
  // still count towards the threshold.
  EXPECT_TRUE(checkpoint_needed(notes_then_calls, 3));
  // 23 tool calls (and a host note) are not enough; 24 are.
  std::vector<Json> trace = tool_entries(23);
  trace.push_back(host_note("n"));
  EXPECT_FALSE(checkpoint_needed(trace, 1));
  trace.push_back(tool_entry(24));
  EXPECT_TRUE(checkpoint_needed(trace, 1));
  // A count before the plan beyond the trace is cut to its length.
  EXPECT_TRUE(checkpoint_needed(trace, 1000));

  // Or 49153 bytes of compact JSON.
  auto sized = [](std::size_t bytes) {
    std::vector<Json> t = {tool_entry(1), tool_entry(2)};
    // Adding an output member costs the size of {"output":""} less its two braces plus one comma,
    // so 13 - 1 = 12 bytes. The rest is filled with one-byte characters to hit the requested size
    // exactly.
    const std::size_t base = json_text(Json(t)).size() + json_text(Json{{"output", ""}}).size() - 1;
    t[1]["output"] = std::string(bytes - base, 'x');
    EXPECT_EQ(json_text(Json(t)).size(), bytes);
    return t;
  };
  // Two tool calls are far below 24, so only the size can decide here, and 49152 bytes is still
  // within the bound.
  EXPECT_FALSE(checkpoint_needed(sized(49152), 1));
  EXPECT_TRUE(checkpoint_needed(sized(49153), 1));
}

TEST(Checkpoint, ExecutionViewAndSequences) {
  EXPECT_EQ(execution_view({}), (Json{{"mode", "zero_tool_execute"}, {"toolCalls", Json::array()}}));
  // Only whole, non-negative numbers that fit 32 bits count as sequences. -1, 2.5 and 4294967296
  // (one above the maximum) are skipped, as are entries without the member or that are not
  // objects.
  const std::vector<Json> trace = {
      tool_entry(5), Json{{"sequence", -1}}, Json{{"sequence", 2.5}}, host_note("n"), Json{{"sequence", 4294967296ull}},
      tool_entry(3), Json("not an object")};
  EXPECT_EQ(execution_view(trace)["mode"], "local_tool_execute");
  EXPECT_EQ(execution_view(trace)["toolCalls"].size(), trace.size());
  // Trace order is kept, not sorted, so the range must look for the smallest and largest itself.
  EXPECT_EQ(trace_sequences(trace), (std::vector<std::uint32_t>{5, 3}));

  CheckpointState state;
  EXPECT_EQ(checkpoint_covered_range(state, trace), (SequenceRange{3, 5}));
  state.covers_sequences = SequenceRange{1, 2};
  // The range is the union of what was covered and what the trace adds: 1 to 2 joined with 3 to 5
  // gives 1 to 5. A trace without sequences leaves the old range as it is.
  EXPECT_EQ(checkpoint_covered_range(state, trace), (SequenceRange{1, 5}));
  EXPECT_EQ(checkpoint_covered_range(state, std::vector<Json>{host_note("n")}), (SequenceRange{1, 2}));
}

TEST(Checkpoint, HostDigestLines) {
  // Each entry tests one choice of the line format: the asset id wins over the error, a long error
  // is cut to 160 characters, unusable sequences print as 0, and missing names print as question
  // marks. The earlier host.checkpoint entry gets no line, since its ledger is already the
  // previous ledger.
  const std::vector<Json> trace = {
      Json{{"assetId", "local-path:sha256:ab"},
           {"error", "ignored"},
           {"sequence", 3},
           {"status", "completed"},
           {"toolName", "files.read"}},
      host_note("remember the path"),
      Json{{"ledger", "old"}, {"status", "completed"}, {"toolName", "host.checkpoint"}},
      Json{{"error", std::string(200, 'e')}, {"sequence", -1}, {"status", "failed"}, {"toolName", "shell.run"}},
      Json{{"sequence", 2.5}},
  };
  EXPECT_EQ(host_digest_ledger("", trace),
            "Host digest of results since the last checkpoint:\n"
            "- #3 files.read completed local-path:sha256:ab\n"
            "- #0 host.note completed remember the path\n"
            "- #0 shell.run failed " +
                std::string(160, 'e') +
                "\n"
                "- #0 ? ? \n");
  // The header is written even with no results, after a blank line that separates it from the
  // previous ledger.
  EXPECT_EQ(host_digest_ledger("earlier", {}), "earlier\n\nHost digest of results since the last checkpoint:\n");

  // The digest stops at 3000 characters.
  std::vector<Json> many;
  for (std::uint32_t i = 0; i < 100; ++i)
    many.push_back(Json{{"note", std::string(100, 'n')}, {"sequence", i}, {"toolName", "t"}, {"status", "s"}});
  // Each line is about 110 characters, so 100 of them would come to some 11000; the limit includes
  // the header.
  EXPECT_EQ(unicode::count_scalars(host_digest_ledger("", many)), 3000u);
}

TEST(Checkpoint, PreviousLedgerIsCutToFitSixThousand) {
  // A digest of exactly 100 characters.
  const std::size_t header = unicode::count_scalars(kDigestHeader) + 1;
  // The header with its line feed is 50 characters and the fixed part of the line is 10, which
  // leaves 40 for the note.
  const std::size_t excerpt = 100 - header - std::string("- #1 t s \n").size();
  const std::vector<Json> trace = {
      Json{{"note", std::string(excerpt, 'z')}, {"sequence", 1}, {"status", "s"}, {"toolName", "t"}}};
  ASSERT_EQ(unicode::count_scalars(host_digest_ledger("", trace)), 100u);

  std::string previous;
  for (int i = 0; i < 7000; ++i) previous += "\xC3\xA9";  // é, two bytes, one character
  const std::string ledger = host_digest_ledger(previous, trace);
  EXPECT_EQ(unicode::count_scalars(ledger), 6000u);
  EXPECT_EQ(unicode::count_scalars(kLedgerTruncatedMarker), 40u);
  // The digest is never cut, only the previous ledger: 6000 less 100 for the digest, 2 line feeds
  // and 40 for the marker leaves 5858 characters. The limit counts characters, so at two bytes
  // each the kept part is 11716 bytes, and no character is split.
  EXPECT_EQ(ledger, previous.substr(0, 5858 * 2) + std::string(kLedgerTruncatedMarker) + "\n\n" +
                        host_digest_ledger("", trace));
  // A previous ledger that fits is kept whole.
  const std::string fits(5898, 'p');
  EXPECT_EQ(host_digest_ledger(fits, trace), fits + "\n\n" + host_digest_ledger("", trace));
}

TEST(Checkpoint, ModelLedger) {
  // An overlong ledger is shortened rather than refused. An answer is refused when it is not JSON,
  // when the ledger is blank, or when it has a further member; white space around the object is
  // accepted.
  EXPECT_EQ(checkpoint_ledger_from_answer(json_text(Json{{"ledger", std::string(9000, 'l')}})), std::string(6000, 'l'));
  EXPECT_EQ(checkpoint_ledger_from_answer(" {\"ledger\":\"done: #1\"} \n"), "done: #1");
  EXPECT_FALSE(checkpoint_ledger_from_answer("{\"ledger\":\"   \"}").has_value());
  EXPECT_FALSE(checkpoint_ledger_from_answer("The ledger is fine.").has_value());
  EXPECT_FALSE(checkpoint_ledger_from_answer("{\"ledger\":\"x\",\"extra\":1}").has_value());
}

TEST(Checkpoint, FileNameHasAtLeastSixDigits) {
  EXPECT_EQ(checkpoint_file_name("turn-1", 7), "turn-1.agent-session-ledger-000007.json");
  // Six digits is a minimum width filled with zeros, so a longer number is written whole and
  // cannot collide with a shorter one.
  EXPECT_EQ(checkpoint_file_name("turn-1", 1234567), "turn-1.agent-session-ledger-1234567.json");
}

// Points HOME at a temporary folder so that record files and the audit log land there. The folder
// must be declared before the variable that takes its path, because members are initialised in
// order of declaration.
class CheckpointRecord : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv endpoint_env{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  test::NoSavedTenant no_saved_tenant;
  foundation::SessionDigestKey key{7};

  fs::path folder() const { return home.path() / ".zorvik-studio" / std::string(kEvidenceFolderName); }
  // Reads the log in the order of writing. A line that is not strict JSON makes value() throw,
  // which fails the test instead of being skipped.
  std::vector<Json> audit_lines() const {
    std::vector<Json> lines;
    std::ifstream in(home.path() / ".zorvik-studio" / "audit.log.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(parse_json_strict(line).value());
    return lines;
  }
};

TEST_F(CheckpointRecord, WrittenOnceWithItsAuditEvent) {
  CheckpointState state{"ledger é", 3, SequenceRange{2, 9}, 4};
  write_checkpoint_record("turn-9", state, key);
  const fs::path file = folder() / "turn-9.agent-session-ledger-000003.json";
  const std::string line = test::read_text_file(file);
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  // The ordered parser keeps the members as they stand in the file, which is what lets the test
  // fix their order.
  const auto record = parse_ordered_json_strict(line).value();
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "turnId", "checkpoint", "coversSequences",
                                            "evidenceSummarized", "ledgerSha256", "ledger", "writtenAtMs"}));
  EXPECT_EQ(record["coversSequences"], OrderedJson::array({2, 9}));
  EXPECT_EQ(record["ledgerSha256"], sha256_hex_text("ledger é"));
  EXPECT_EQ(test::mode_of(file) & 0777, 0600u);

  // A second write of the same name leaves the first.
  state.ledger = "other";
  write_checkpoint_record("turn-9", state, key);
  EXPECT_EQ(test::read_text_file(file), line);

  const auto lines = audit_lines();
  // The event is appended on each call, including the one that left the file alone.
  ASSERT_EQ(lines.size(), 2u);
  const Json& event = lines[0];
  EXPECT_EQ(event["kind"], "agent.turn.checkpoint");
  EXPECT_EQ(event["severity"], "info");
  EXPECT_EQ(event["summary"], "Checkpoint 3 of a long-running turn");
  EXPECT_EQ(event["surface"], "agent");
  EXPECT_EQ(event["details"]["turnSha256"], zorvik::foundation::keyed_digest_hex(key, "turn-9"));
  // The length is in characters: "ledger é" is 8 characters but 9 bytes.
  EXPECT_EQ(event["details"]["ledgerChars"], 8);
  EXPECT_EQ(event["details"]["coversSequences"], Json::array({2, 9}));
  EXPECT_EQ(json_text(event).find("turn-9"), std::string::npos);
}

TEST_F(CheckpointRecord, FailuresSkipTheFileButNotTheEvent) {
  // The ledger alone nearly fills the line; with the other members the record passes
  // kEvidenceFileLimit, and then no file is written at all rather than a cut one.
  CheckpointState big{std::string(16400, 'x'), 1, std::nullopt, 0};
  write_checkpoint_record("turn-big", big, key);
  EXPECT_FALSE(fs::exists(folder() / "turn-big.agent-session-ledger-000001.json"));
  EXPECT_GT(checkpoint_record_line("turn-big", big, 1).size(), kEvidenceFileLimit);

  // The slash would make the name point into a subfolder, so the check is that no folder "bad"
  // appears.
  write_checkpoint_record("bad/turn", CheckpointState{"l", 2, std::nullopt, 0}, key);
  EXPECT_FALSE(fs::exists(folder() / "bad"));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0]["details"]["coversSequences"].is_null());
  EXPECT_EQ(lines[1]["summary"], "Checkpoint 2 of a long-running turn");
}

// The second argument again counts the entries before the plan. The walk goes from the newest of
// these backwards and keeps at most six, so of ten earlier entries 1 to 4 are summarised and 5 to
// 10 stay; entries 11 and 12 belong to the current plan and are kept whatever happens.
TEST(Checkpoint, CompactionKeepsSixEarlierEntriesWithinTheBound) {
  std::vector<Json> trace = tool_entries(10);
  // The size is that of the output as JSON text, so the two quotes count: 1998 + 2 = 2000, and one
  // more character crosses the limit.
  trace[8]["output"] = std::string(1998, 'o');  // 2000 bytes of JSON: kept as it is
  trace[9]["output"] = std::string(1999, 'o');  // 2001 bytes: an excerpt
  for (auto& e : tool_entries(2, 11)) trace.push_back(e);
  const CompactedTrace compacted = compact_trace_for_checkpoint(trace, 10);
  EXPECT_EQ(compacted.summarized, 4u);
  ASSERT_EQ(compacted.kept.size(), 8u);
  EXPECT_EQ(compacted.kept[0]["sequence"], 5) << "the seventh-newest earlier entry is never kept";
  EXPECT_EQ(compacted.kept[4], trace[8]);
  const Json& cut = compacted.kept[5];
  EXPECT_FALSE(cut.contains("output"));
  // The excerpt is the first 2000 characters of the JSON text, not of the string: the opening
  // quote and 1999 letters. The closing quote falls off, so the excerpt need not parse as JSON,
  // while outputChars gives the full 2001.
  EXPECT_EQ(cut["outputExcerpt"], "\"" + std::string(1999, 'o'));
  EXPECT_EQ(cut["outputChars"], 2001);
  EXPECT_EQ(cut["outputTruncatedByCheckpoint"], true);
  EXPECT_EQ(compacted.kept[6]["sequence"], 11);
  EXPECT_EQ(compacted.kept[7]["sequence"], 12);

  // The first entry taken is kept however large; the next one that does not fit ends the walk.
  std::vector<Json> large = tool_entries(3);
  // The newest entry is over the bound on its own, yet dropping it would leave nothing before the
  // plan. The two small entries behind it are summarised although they are small.
  large[2]["note"] = std::string(20000, 'n');
  const CompactedTrace alone = compact_trace_for_checkpoint(large, 3);
  EXPECT_EQ(alone.summarized, 2u);
  ASSERT_EQ(alone.kept.size(), 1u);
  EXPECT_EQ(alone.kept[0], large[2]);

  // Nothing before the plan: nothing summarised, everything kept.
  const CompactedTrace none = compact_trace_for_checkpoint(tool_entries(3), 0);
  EXPECT_EQ(none.summarized, 0u);
  EXPECT_EQ(none.kept.size(), 3u);
}

// The summary holds 1024 entries. When it is full, the oldest entry that is not waiting on someone
// goes first: the three needs_setup entries stay and sequence 4 is dropped, which moves sequence 5
// to index 3.
TEST(Checkpoint, SummaryEvictsTheOldestNotWaiting) {
  TraceSummary summary;
  std::vector<Json> entries = tool_entries(1025);
  for (int i = 0; i < 3; ++i) entries[i]["status"] = "needs_setup";
  absorb_summarized_entries(summary, entries);
  ASSERT_EQ(summary.entries.size(), 1024u);
  EXPECT_EQ(summary.receipts_summarized, 1u);
  // No waiting entry was evicted, so no status has to be remembered apart from the entries.
  EXPECT_TRUE(summary.held_statuses.empty());
  EXPECT_EQ(summary.entries[3]["sequence"], 5) << "the fourth entry was evicted";

  TraceSummary held;
  std::vector<Json> waiting = tool_entries(1026);
  // When all entries wait, the oldest must go after all. Their status is then kept in
  // held_statuses, so that it is still known that something was waiting.
  for (auto& e : waiting) e["status"] = "awaiting_step_up";
  absorb_summarized_entries(held, waiting);
  EXPECT_EQ(held.receipts_summarized, 2u);
  EXPECT_EQ(held.held_statuses, (std::set<std::string>{"awaiting_step_up"}));
  EXPECT_EQ(held.entries.front()["sequence"], 3);
}

TEST_F(CheckpointRecord, CommitFoldsTheTraceIntoTheLedger) {
  register_turn_progress("turn-c");
  CheckpointState state;
  TraceSummary summary;
  summary.evidence_summarized = 5;
  std::vector<Json> trace = tool_entries(30);
  // The range has to be taken before the commit, which replaces the entries it is computed from.
  const auto covers = checkpoint_covered_range(state, trace);
  commit_checkpoint("turn-c", key, state, summary, trace, 28, covers, "first ledger");

  EXPECT_EQ(state.checkpoint, 1u);
  EXPECT_EQ(state.covers_sequences, (SequenceRange{1, 30}));
  EXPECT_EQ(state.evidence_summarized, 5u);
  // Of the 28 entries before the plan six stay, so 22 move into the summary, and the first one
  // kept is sequence 23. The new trace is one checkpoint entry, these six and the two of the
  // current plan.
  EXPECT_EQ(summary.entries.size(), 22u);
  ASSERT_EQ(trace.size(), 1u + 6u + 2u);
  EXPECT_EQ(trace[0], (Json{{"checkpoint", 1},
                            {"coversSequences", {1, 30}},
                            {"evidenceSummarized", 5},
                            {"ledger", "first ledger"},
                            {"receiptsSummarized", 0},
                            {"status", "completed"},
                            {"toolName", "host.checkpoint"}}));
  EXPECT_EQ(trace[1]["sequence"], 23);
  EXPECT_EQ(session_progress_snapshot("turn-c")->checkpoints, 1u);
  EXPECT_TRUE(fs::exists(folder() / "turn-c.agent-session-ledger-000001.json"));

  // The second checkpoint keeps the first start of the covered range.
  for (auto& e : tool_entries(10, 31)) trace.push_back(e);
  // The nine entries left by the first commit now count as earlier, and the ten new ones as the
  // current plan.
  const std::size_t before = trace.size() - 10;
  commit_checkpoint("turn-c", key, state, summary, trace, before, checkpoint_covered_range(state, trace),
                    host_digest_ledger(state.ledger, trace));
  // The trace now starts at sequence 23; the start at 1 survives only because the state carries
  // it.
  EXPECT_EQ(state.covers_sequences, (SequenceRange{1, 40}));
  EXPECT_EQ(state.checkpoint, 2u);
  EXPECT_TRUE(state.ledger.starts_with("first ledger\n\nHost digest"));
  EXPECT_EQ(trace[0]["checkpoint"], 2);
  // Progress is looked up by turn id, outside the fixture, so the entry is taken out again for
  // later tests.
  remove_turn_progress("turn-c");
}

TEST(Checkpoint, TransientModelErrors) {
  EXPECT_TRUE(is_transient_model_error(turn_failure_new("model_upstream", "x")));
  EXPECT_TRUE(is_transient_model_error(turn_failure_new("model_network", "x")));
  EXPECT_TRUE(is_transient_model_error(turn_failure_new("model_parse", "x")));
  EXPECT_FALSE(is_transient_model_error(turn_failure_new("model_auth", "x")));
  // The code alone does not decide: model_network counts as transient as a plain failure, but not
  // once the turn has ended with a timeout.
  EXPECT_FALSE(is_transient_model_error(turn_failure("model_network", "x", TurnStatus::timeout)));
  EXPECT_FALSE(is_transient_model_error(cancelled_turn_failure()));
}

}  // namespace
}  // namespace zorvik::engine
