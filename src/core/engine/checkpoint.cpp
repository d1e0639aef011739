/*
 * Folds the older tool calls of a long turn into a ledger and shortens the trace the next model
 * requests read. The ledger is taken from a model answer or built from the trace by the host, and
 * commit_checkpoint then stores it in the state, writes the record and the audit event, and
 * rebuilds the trace. The covered range and the host digest both read the trace, so they are
 * worked out before the commit replaces it. Entries that leave the trace move to the TraceSummary,
 * whose eviction count the new checkpoint entry reports.
 */
#include "core/engine/checkpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/broker/governance.h"
#include "core/engine/evidence_files.h"
#include "core/engine/evidence_records.h"
#include "core/engine/phase_outputs.h"
#include "core/engine/phase_request.h"
#include "core/engine/turn_progress.h"
#include "core/foundation/audit.h"

namespace zorvik::engine {

namespace {

constexpr std::uint32_t kCheckpointRecordVersion = 1;

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  // Unsigned values are read first, because one above the signed 64-bit maximum would not survive
  // the signed read below. Negative numbers, fractions and other types give none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Null stands for both a non-object entry and an absent key. The pointer leads into the entry and
// holds only while that entry lives unchanged.
const Json* member(const Json& entry, std::string_view name) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(name);
  return it == entry.end() ? nullptr : &*it;
}

std::string_view text_member(const Json& entry, std::string_view name) {
  const Json* value = member(entry, name);
  return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                : std::string_view();
}

// Tells a present but empty string from a missing one, which text_member reports alike.
bool has_text_member(const Json& entry, std::string_view name) {
  const Json* value = member(entry, name);
  return value != nullptr && value->is_string();
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // The test subtracts from the maximum so that it cannot itself wrap: 4294967295 plus 1 stays
  // 4294967295.
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

Json covers_json(const std::optional<SequenceRange>& covers) { return covers ? Json(*covers) : Json(nullptr); }

bool is_held_status(std::string_view status) { return status == "needs_setup" || status == "awaiting_step_up"; }

// A copy whose "output", when its compact JSON passes 2000 bytes, is replaced by an excerpt.
Json kept_copy(const Json& entry) {
  Json copy = entry;
  if (!copy.is_object()) return copy;
  const auto output = copy.find("output");
  if (output == copy.end()) return copy;
  // The text is copied out before the erase below ends the iterator. It is the output's JSON form,
  // so a string output keeps its quotes in the excerpt and in the count.
  const std::string text = json_text(*output);
  if (text.size() <= kKeptOutputBytes) return copy;
  copy.erase(output);
  copy["outputExcerpt"] = std::string(unicode::take_scalars(text, kKeptOutputBytes));
  copy["outputChars"] = unicode::count_scalars(text);
  copy["outputTruncatedByCheckpoint"] = true;
  return copy;
}

}  // namespace

bool checkpoint_needed(std::span<const Json> trace, std::size_t count_before_plan) {
  const std::size_t n = std::min(trace.size(), count_before_plan);
  const auto earlier = trace.first(n);
  // This also holds for an empty range, so a turn with nothing from before its current plan is not
  // checkpointed, however large its trace.
  if (std::all_of(earlier.begin(), earlier.end(), [](const Json& e) { return broker::is_host_tool_event(e); }))
    return false;
  // The count runs over the whole trace, the current plan included: 4 earlier tool calls and 20
  // current ones reach the limit of 24.
  const auto tool_calls =
      std::count_if(trace.begin(), trace.end(), [](const Json& e) { return !broker::is_host_tool_event(e); });
  if (static_cast<std::size_t>(tool_calls) >= kCheckpointToolCalls) return true;
  // The trace is serialised only when the count has not settled the matter. If that fails, no
  // checkpoint is due.
  auto text = json_text_strict(Json(std::vector<Json>(trace.begin(), trace.end())));
  return text && text->size() >= kCheckpointTraceBytes;
}

Json execution_view(std::span<const Json> trace) {
  return Json{{"mode", trace.empty() ? "zero_tool_execute" : "local_tool_execute"},
              {"toolCalls", std::vector<Json>(trace.begin(), trace.end())}};
}

std::vector<std::uint32_t> trace_sequences(std::span<const Json> trace) {
  std::vector<std::uint32_t> out;
  for (const auto& entry : trace) {
    const Json* sequence = member(entry, "sequence");
    // The entry commit_checkpoint puts at the front of the trace has no sequence and is passed
    // over here.
    if (sequence == nullptr) continue;
    // A number beyond the 32-bit range is no sequence the loop gave out; it is skipped rather
    // than wrapped into a wrong one.
    if (auto n = non_negative_integer(*sequence); n && *n <= std::numeric_limits<std::uint32_t>::max())
      out.push_back(static_cast<std::uint32_t>(*n));
  }
  return out;
}

std::optional<SequenceRange> checkpoint_covered_range(const CheckpointState& state, std::span<const Json> trace) {
  const auto sequences = trace_sequences(trace);
  // Returning here also keeps the dereferences below off an end iterator.
  if (sequences.empty()) return state.covers_sequences;
  const auto [low, high] = std::minmax_element(sequences.begin(), sequences.end());
  // Kept entries come round again with their old numbers, so an earlier start wins over the
  // smallest one found: a state of [1, 24] and a trace holding 19 to 48 give [1, 48].
  return SequenceRange{state.covers_sequences ? (*state.covers_sequences)[0] : *low, *high};
}

std::string host_digest_ledger(std::string_view previous_ledger, std::span<const Json> trace) {
  std::string digest(kDigestHeader);
  digest += '\n';
  for (const auto& entry : trace) {
    // A checkpoint entry records no tool call and would only add a line numbered #0.
    if (text_member(entry, "toolName") == "host.checkpoint") continue;
    std::uint64_t sequence = 0;
    if (const Json* value = member(entry, "sequence")) sequence = non_negative_integer(*value).value_or(0);
    std::string_view excerpt;
    // The first of these that is a string wins, even an empty one; a member of another type is
    // passed over.
    for (const auto name : {"assetId", "error", "note"}) {
      if (has_text_member(entry, name)) {
        excerpt = unicode::take_scalars(text_member(entry, name), kDigestExcerptChars);
        break;
      }
    }
    const auto tool = has_text_member(entry, "toolName") ? text_member(entry, "toolName") : "?";
    const auto status = has_text_member(entry, "status") ? text_member(entry, "status") : "?";
    digest += fmt::format("- #{} {} {} {}\n", sequence, tool, status, excerpt);
  }
  // The cut counts characters, not lines, so the last line may end part way.
  digest = std::string(unicode::take_scalars(digest, kDigestChars));
  if (previous_ledger.empty()) return digest;

  // The 2 is the blank-line separator. A digest of 3000 characters leaves 2998 for the previous
  // ledger; a longer one keeps its first 2958 and the 40 of the marker, and the whole comes to
  // 6000.
  const std::size_t budget = saturating_sub(saturating_sub(kLedgerChars, unicode::count_scalars(digest)), 2);
  std::string previous(previous_ledger);
  if (unicode::count_scalars(previous_ledger) > budget) {
    const std::size_t marker_chars = unicode::count_scalars(kLedgerTruncatedMarker);
    previous = std::string(unicode::take_scalars(previous_ledger, saturating_sub(budget, marker_chars)));
    previous += kLedgerTruncatedMarker;
  }
  return previous + "\n\n" + digest;
}

std::optional<std::string> checkpoint_ledger_from_answer(std::string_view output) {
  // Trimming serves only the blank test; the ledger returned keeps its white space.
  auto read = read_checkpoint_output(output);
  if (!read || unicode::trim_white_space(read->ledger).empty()) return std::nullopt;
  return std::string(unicode::take_scalars(read->ledger, kLedgerChars));
}

std::string checkpoint_file_name(std::string_view turn_id, std::uint32_t checkpoint) {
  // The id goes into the name unchecked, so write_checkpoint_record validates it before calling
  // this.
  return fmt::format("{}{}{:06}.json", turn_id, kCheckpointFileInfix, checkpoint);
}

std::string checkpoint_record_line(std::string_view turn_id, const CheckpointState& state,
                                   std::uint64_t written_at_ms) {
  // Members are written in the order they are set here, so moving a line changes the record's
  // bytes.
  OrderedJson record;
  record["schemaVersion"] = kCheckpointRecordVersion;
  record["turnId"] = std::string(turn_id);
  record["checkpoint"] = state.checkpoint;
  record["coversSequences"] = state.covers_sequences ? OrderedJson(*state.covers_sequences) : OrderedJson(nullptr);
  record["evidenceSummarized"] = state.evidence_summarized;
  record["ledgerSha256"] = sha256_hex_text(state.ledger);
  record["ledger"] = state.ledger;
  record["writtenAtMs"] = written_at_ms;
  return json_text(record) + "\n";
}

void write_checkpoint_record(std::string_view turn_id, const CheckpointState& state,
                             const foundation::SessionDigestKey& privacy_key) {
  const std::string ledger_sha256 = sha256_hex_text(state.ledger);
  // The id becomes part of a file name, hence its check before any path is built.
  if (auto root = evidence_root_dir(); root && ensure_evidence_root(*root) && validate_evidence_id(turn_id)) {
    const std::string line = checkpoint_record_line(turn_id, state, now_unix_ms());
    // A ledger within its character limit can still be too long in bytes: 6000 characters of three
    // bytes each are 18000, over the 16384 allowed.
    if (line.size() <= kEvidenceFileLimit) {
      // The first writer of a name wins; a failed write leaves the checkpoint without its file.
      (void)write_evidence_once(*root / checkpoint_file_name(turn_id, state.checkpoint), line);
    }
  }
  // The event is appended whether or not the file was written. It carries the ledger's length and
  // digest, not its text, and the digest equals the one in the record.
  foundation::AuditEvent event;
  event.kind = "agent.turn.checkpoint";
  event.severity = "info";
  event.summary = fmt::format("Checkpoint {} of a long-running turn", state.checkpoint);
  event.surface = "agent";
  event.details = turn_checkpoint_audit_details(
      privacy_key, TurnCheckpointAudit{turn_id, state.checkpoint, state.covers_sequences, state.evidence_summarized,
                                       unicode::count_scalars(state.ledger), ledger_sha256});
  (void)foundation::append_audit_event(std::move(event));
}

CompactedTrace compact_trace_for_checkpoint(std::span<const Json> trace, std::size_t covered) {
  const std::size_t m = std::min(trace.size(), covered);
  std::vector<Json> taken;  // newest first
  std::size_t bytes = 0;
  std::size_t earliest = m;
  for (std::size_t i = m; i > 0 && taken.size() < kKeptEarlierEntries; --i) {
    Json copy = kept_copy(trace[i - 1]);
    const std::size_t size = json_text(copy).size();
    // The walk stops at the first entry that does not fit, so the kept ones are an unbroken run up
    // to the current plan. Sizes are those of the shortened copies.
    if (!taken.empty() && bytes + size > kKeptEarlierBytes) break;
    bytes += size;
    taken.push_back(std::move(copy));
    earliest = i - 1;
  }
  CompactedTrace out;
  // With 10 small earlier entries, those at 9 down to 4 are taken, and the 4 before them are given
  // up.
  out.summarized = taken.empty() ? 0 : earliest;
  out.kept.assign(std::make_move_iterator(taken.rbegin()), std::make_move_iterator(taken.rend()));
  // The current plan's entries follow with their outputs uncut and outside both limits.
  out.kept.insert(out.kept.end(), trace.begin() + static_cast<std::ptrdiff_t>(m), trace.end());
  return out;
}

void absorb_summarized_entries(TraceSummary& summary, std::span<const Json> entries) {
  summary.entries.insert(summary.entries.end(), entries.begin(), entries.end());
  while (summary.entries.size() > kMaxSummaryEntries) {
    // Held entries are passed over while another can go; if all are held, the oldest leaves and
    // its status word is kept in held_statuses.
    auto evict = std::find_if(summary.entries.begin(), summary.entries.end(),
                              [](const Json& e) { return !is_held_status(text_member(e, "status")); });
    if (evict == summary.entries.end()) evict = summary.entries.begin();
    const std::string_view status = text_member(*evict, "status");
    // The word must be saved before the erase, since the view points into the entry being removed.
    if (is_held_status(status)) summary.held_statuses.insert(std::string(status));
    summary.entries.erase(evict);
    summary.receipts_summarized = saturating_add(summary.receipts_summarized, 1);
  }
}

void commit_checkpoint(std::string_view turn_id, const foundation::SessionDigestKey& privacy_key,
                       CheckpointState& state, TraceSummary& summary, std::vector<Json>& trace,
                       std::size_t count_before_plan, std::optional<SequenceRange> covers, std::string ledger) {
  // The state is brought up to date first, because the record is written from it.
  state.checkpoint = saturating_add(state.checkpoint, 1);
  state.covers_sequences = covers;
  state.evidence_summarized = summary.evidence_summarized;
  state.ledger = std::move(ledger);
  write_checkpoint_record(turn_id, state, privacy_key);

  CompactedTrace compacted = compact_trace_for_checkpoint(trace, count_before_plan);
  // The summary receives the original entries, not shortened copies, so this must come before the
  // trace is cleared.
  absorb_summarized_entries(summary, std::span<const Json>(trace).first(compacted.summarized));
  trace.clear();
  // Built after the summary has taken its entries, so receiptsSummarized includes evictions made
  // by this checkpoint.
  trace.push_back(Json{{"checkpoint", state.checkpoint},
                       {"coversSequences", covers_json(state.covers_sequences)},
                       {"evidenceSummarized", state.evidence_summarized},
                       {"ledger", state.ledger},
                       {"receiptsSummarized", summary.receipts_summarized},
                       {"status", "completed"},
                       {"toolName", "host.checkpoint"}});
  trace.insert(trace.end(), std::make_move_iterator(compacted.kept.begin()),
               std::make_move_iterator(compacted.kept.end()));
  progress_set_checkpoints(turn_id, state.checkpoint);
}

bool is_transient_model_error(const TurnFailure& failure) {
  // The status must be failed as well: a turn that ended another way is not transient, even with
  // one of these codes.
  return failure.status == TurnStatus::failed &&
         (failure.error.code == kModelUpstreamFailure || failure.error.code == kModelNetworkFailure ||
          failure.error.code == kModelParseFailure);
}

}  // namespace zorvik::engine
