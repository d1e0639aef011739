// A job's transcript: transcript.jsonl in its folder, one compact JSON event per line, only ever
// appended to. An append stamps the event with the time and the job's transcriptCount as its seq,
// then raises the count and rewrites state.json, all under the job files lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/jobs/job_record.h"
#include "core/jobs/job_store.h"

namespace zorvik::jobs {

// The variants, each with its own keys in written order.
struct UserPrompt {
  std::string text;
  bool operator==(const UserPrompt&) const = default;
};
struct PlanStarted {
  std::uint32_t plan_revision = 0;
  bool operator==(const PlanStarted&) const = default;
};
struct PlanUpdated {
  std::uint32_t plan_revision = 0;
  std::string change_summary;
  bool operator==(const PlanUpdated&) const = default;
};
struct Action {
  std::string step_id;
  std::string action_name;
  std::string argument_summary;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cost_cents = 0;
  std::string observation;
  std::optional<std::string> error;  // written as null when none
  bool operator==(const Action&) const = default;
};
struct Reflection {
  std::uint32_t plan_revision = 0;
  bool goal_achieved = false;
  std::string notes;
  bool operator==(const Reflection&) const = default;
};
struct ApprovalRequested {
  std::string step_id;
  std::string action_name;
  bool operator==(const ApprovalRequested&) const = default;
};
struct ApprovalGranted {
  std::string step_id;
  std::string action_name;
  bool operator==(const ApprovalGranted&) const = default;
};
struct ApprovalDenied {
  std::string step_id;
  std::string action_name;
  bool operator==(const ApprovalDenied&) const = default;
};
struct Pause {
  std::string reason;
  bool operator==(const Pause&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
struct Done {
  std::string summary;
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};

using TranscriptBody = std::variant<UserPrompt, PlanStarted, PlanUpdated, Action, Reflection, ApprovalRequested,
                                    ApprovalGranted, ApprovalDenied, Pause, Resume, Cancel, Done, Failed>;

struct TranscriptEvent {
  TranscriptBody body;
  std::uint64_t ts = 0;   // whole Unix seconds of the append
  std::uint64_t seq = 0;  // the job's transcriptCount just before the append
  bool operator==(const TranscriptEvent&) const = default;
};

// "user_prompt", "plan_started", ... "failed".
std::string_view transcript_kind_word(const TranscriptBody& body);

// The event as its line holds it: "kind", the variant's own keys, "ts", "seq".
OrderedJson transcript_event_to_json(const TranscriptEvent& event);
// The compact line without its line feed. "parse" "encode jsonl: ..." when a text is not UTF-8.
Result<std::string> encode_transcript_event(const TranscriptEvent& event);
// One line read as an event; none when the reader skips it.
std::optional<TranscriptEvent> decode_transcript_line(std::string_view line);

// Appends the event's line and its line feed to `path` (created 0600 when missing) in one write
// on a descriptor opened for appending. Should the file end in part of a line an interrupted
// write left, the new line starts on a line of its own. "io" "open <path>: ..." or "write
// <path>: ...". No stamping, no lock, no change of the record.
Result<void> write_transcript_line(const std::filesystem::path& path, const TranscriptEvent& event);

// Under the job files lock: seq = the record's transcriptCount, ts = now; the line; then the
// record's count raised, updatedAt and lastHeartbeat stamped and state.json rewritten. Answers
// the event as stored. When the line cannot be written the record stays as it was; when
// state.json cannot be written the line and the caller's record have advanced. A stale copy of
// the record (`job_unchanged_since_load`) writes nothing and fails "job_changed".
Result<TranscriptEvent> append_transcript_event(const JobStore& store, Job& job, TranscriptEvent event);
Result<TranscriptEvent> append_transcript_event(const JobStore& store, Job& job, TranscriptBody body);

// The last `limit` events of the job's transcript, in file order, read from the end of the file:
// the cost follows the lines up to the limit's oldest event, not the length of the history. A job
// without a transcript (or an id that names no job) has none; lines that do not hold one valid
// event are skipped; "io" "read transcript: ..." when the file cannot be read or a line the read
// reaches is not UTF-8 (lines older than the oldest event returned are not read).
Result<std::vector<TranscriptEvent>> read_transcript(const JobStore& store, std::string_view job_id, std::size_t limit);

}  // namespace zorvik::jobs
