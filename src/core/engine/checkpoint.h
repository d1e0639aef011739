// Checkpoints of long turns: when one is due, the execution view the model requests read, the
// turn ledger (the model's or the host's digest), the checkpoint record file and its audit
// event, the compaction of the tool trace and the summary that takes what the trace gives up.
// Used by the turn loop's checkpoint step, planning, execution and the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/records.h"
#include "core/engine/audit_details.h"
#include "core/engine/turn_types.h"

namespace zorvik::engine {

inline constexpr std::size_t kCheckpointToolCalls = 24;
inline constexpr std::size_t kCheckpointTraceBytes = 49153;
inline constexpr std::size_t kLedgerChars = 6000;
inline constexpr std::size_t kDigestChars = 3000;
inline constexpr std::size_t kDigestExcerptChars = 160;
inline constexpr std::size_t kMaxSummaryEntries = 1024;
inline constexpr std::size_t kKeptEarlierEntries = 6;
inline constexpr std::size_t kKeptEarlierBytes = 16384;
inline constexpr std::size_t kKeptOutputBytes = 2000;
inline constexpr std::string_view kCheckpointFileInfix = ".agent-session-ledger-";
inline constexpr std::string_view kDigestHeader = "Host digest of results since the last checkpoint:";
inline constexpr std::string_view kLedgerTruncatedMarker = "\n…[earlier ledger truncated by the host]";

struct CheckpointState {
  std::string ledger;
  std::uint32_t checkpoint = 0;  // checkpoints taken
  std::optional<SequenceRange> covers_sequences;
  std::uint32_t evidence_summarized = 0;
};

// The trace entries checkpoints gave up, at most 1024, oldest first.
struct TraceSummary {
  std::vector<Json> entries;
  // The status words ("needs_setup", "awaiting_step_up") of evicted entries that held one.
  std::set<std::string> held_statuses;
  std::uint32_t receipts_summarized = 0;  // entries evicted from `entries`
  std::uint32_t evidence_summarized = 0;  // receipts the loop dropped from the front of its list
};

// Due when one of the entries from before the current plan records a tool call and the trace
// holds 24 tool-call entries, or its compact JSON reaches 49153 bytes.
bool checkpoint_needed(std::span<const Json> trace, std::size_t count_before_plan);

// {"mode": "local_tool_execute" (or "zero_tool_execute" for an empty trace), "toolCalls": the trace}.
Json execution_view(std::span<const Json> trace);

// The "sequence" of every entry that has a non-negative 32-bit one, in order.
std::vector<std::uint32_t> trace_sequences(std::span<const Json> trace);

// The covered range after this checkpoint: from the earlier start (or the smallest sequence) to
// the largest sequence; unchanged when the trace has no sequence numbers.
std::optional<SequenceRange> checkpoint_covered_range(const CheckpointState& state, std::span<const Json> trace);

// The host's own ledger: one line per entry (checkpoint entries skipped) cut to 3000
// characters, after the previous ledger cut so that the whole stays within 6000.
std::string host_digest_ledger(std::string_view previous_ledger, std::span<const Json> trace);

// The model's ledger, its first 6000 characters; none when the answer does not read as a
// checkpoint output or its ledger is blank.
std::optional<std::string> checkpoint_ledger_from_answer(std::string_view output);

// "<turn>.agent-session-ledger-000007.json": the number with at least six digits.
std::string checkpoint_file_name(std::string_view turn_id, std::uint32_t checkpoint);
// The record line: compact JSON in the record's member order and a line feed.
std::string checkpoint_record_line(std::string_view turn_id, const CheckpointState& state, std::uint64_t written_at_ms);

// Writes the record file once (not when its line passes 16384 bytes) beside the turn's evidence
// and appends the "agent.turn.checkpoint" audit event, which names the turn only by its keyed
// digest. Every failure is discarded: the checkpoint goes on without its file.
void write_checkpoint_record(std::string_view turn_id, const CheckpointState& state,
                             const foundation::SessionDigestKey& privacy_key);

struct CompactedTrace {
  std::size_t summarized = 0;  // the leading entries given up to the summary
  std::vector<Json> kept;      // up to 6 earlier entries, then the current plan's
};

// Keeps the current plan's entries (from `covered` on) and, walking back, up to 6 earlier ones
// within 16384 bytes (the first one always), their outputs over 2000 bytes cut to an excerpt.
CompactedTrace compact_trace_for_checkpoint(std::span<const Json> trace, std::size_t covered);

// Appends the entries; beyond 1024 evicts the oldest one not waiting on setup or a step-up.
void absorb_summarized_entries(TraceSummary& summary, std::span<const Json> entries);

// The state update, the record, the compaction and the summary, after which the trace is the
// checkpoint entry followed by the kept entries; then the progress count.
void commit_checkpoint(std::string_view turn_id, const foundation::SessionDigestKey& privacy_key,
                       CheckpointState& state, TraceSummary& summary, std::vector<Json>& trace,
                       std::size_t count_before_plan, std::optional<SequenceRange> covers, std::string ledger);

// Status failed with the code "model_upstream", "model_network" or "model_parse".
bool is_transient_model_error(const TurnFailure& error);

}  // namespace zorvik::engine
