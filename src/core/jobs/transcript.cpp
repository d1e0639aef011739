/*
 * Keeps a job's history as one JSON object per line in transcript.jsonl and reads its newest
 * events back. An append takes its sequence number from the job record, writes the line, and then
 * saves the record with the raised count, all under the job files' lock. Encoding and decoding
 * share one table of kind words whose positions match the variant's alternatives. Reading goes
 * backwards from the end of the file in blocks, passes over lines that hold no valid event, and
 * turns the result round so that the oldest comes first.
 */
#include "core/jobs/transcript.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/overloaded.h"
#include "base/unicode.h"
#include "core/foundation/state_file.h"
#include "platform/file_append.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::jobs {

namespace fs = std::filesystem;

namespace {

// In the order of the variants of TranscriptBody.
constexpr auto kTranscriptKinds = std::to_array<std::string_view>(
    {"user_prompt", "plan_started", "plan_updated", "action", "reflection", "approval_requested", "approval_granted",
     "approval_denied", "pause", "resume", "cancel", "done", "failed"});
// Catches an alternative added without its word, but not two words in the wrong order; `line_body`
// relies on the same positions.
static_assert(kTranscriptKinds.size() == std::variant_size_v<TranscriptBody>);

void put_step_action(OrderedJson& json, const std::string& step_id, const std::string& action_name) {
  json["step_id"] = step_id;
  json["action_name"] = action_name;
}

// The generic cases are left out on purpose of safety: std::visit does not compile until a new
// alternative has its own lambda here.
void put_own_keys(OrderedJson& json, const TranscriptBody& body) {
  std::visit(Overloaded{
                 [&](const UserPrompt& e) { json["text"] = e.text; },
                 [&](const PlanStarted& e) { json["plan_revision"] = e.plan_revision; },
                 [&](const PlanUpdated& e) {
                   json["plan_revision"] = e.plan_revision;
                   json["change_summary"] = e.change_summary;
                 },
                 [&](const Action& e) {
                   put_step_action(json, e.step_id, e.action_name);
                   json["argument_summary"] = e.argument_summary;
                   json["tokens_in"] = e.tokens_in;
                   json["tokens_out"] = e.tokens_out;
                   json["cost_cents"] = e.cost_cents;
                   json["observation"] = e.observation;
                   // The key is written even without an error, as null; `line_action` reads null
                   // and a missing key alike.
                   json["error"] = json_or_null(e.error);
                 },
                 [&](const Reflection& e) {
                   json["plan_revision"] = e.plan_revision;
                   json["goal_achieved"] = e.goal_achieved;
                   json["notes"] = e.notes;
                 },
                 [&](const ApprovalRequested& e) { put_step_action(json, e.step_id, e.action_name); },
                 [&](const ApprovalGranted& e) { put_step_action(json, e.step_id, e.action_name); },
                 [&](const ApprovalDenied& e) { put_step_action(json, e.step_id, e.action_name); },
                 [&](const Pause& e) { json["reason"] = e.reason; },
                 [](const Resume&) {},
                 [](const Cancel&) {},
                 [&](const Done& e) { json["summary"] = e.summary; },
                 [&](const Failed& e) { json["reason"] = e.reason; },
             },
             body);
}

// The readers of one line: any failure skips it.
std::optional<std::string> line_text(const Json& o, std::string_view key) {
  auto value = json_field::string(o, key);
  return value ? std::optional(std::move(*value)) : std::nullopt;
}
std::optional<std::uint64_t> line_u64(const Json& o, std::string_view key) {
  auto value = json_field::u64(o, key);
  return value ? std::optional(*value) : std::nullopt;
}
std::optional<std::uint32_t> line_u32(const Json& o, std::string_view key) {
  auto value = json_field::u32(o, key);
  return value ? std::optional(*value) : std::nullopt;
}

// The three approval events have the same two fields in the same order, which the brace
// initialisation below depends on.
template <class Approval>
std::optional<TranscriptBody> line_approval(const Json& o) {
  auto step = line_text(o, "step_id");
  auto action = line_text(o, "action_name");
  if (!step || !action) return std::nullopt;
  return Approval{std::move(*step), std::move(*action)};
}

std::optional<TranscriptBody> line_action(const Json& o) {
  Action a;
  auto step = line_text(o, "step_id");
  auto name = line_text(o, "action_name");
  auto arguments = line_text(o, "argument_summary");
  auto in = line_u64(o, "tokens_in");
  auto out = line_u64(o, "tokens_out");
  auto cents = line_u64(o, "cost_cents");
  // These six are required; one that is missing or of the wrong type drops the whole event rather
  // than filling in a zero.
  if (!step || !name || !arguments || !in || !out || !cents) return std::nullopt;
  a.step_id = std::move(*step);
  a.action_name = std::move(*name);
  a.argument_summary = std::move(*arguments);
  a.tokens_in = *in;
  a.tokens_out = *out;
  a.cost_cents = *cents;
  // An absent observation leaves the field at its default, while one that is present but
  // unreadable drops the event.
  if (o.contains("observation")) {
    auto observation = line_text(o, "observation");
    if (!observation) return std::nullopt;
    a.observation = std::move(*observation);
  }
  // A missing or null error means none; any other value that is not a string, say a number, drops
  // the event.
  if (const auto it = o.find("error"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    a.error = it->get<std::string>();
  }
  return a;
}

// `kind` is a position in `kTranscriptKinds`, so reordering that table means renumbering these
// cases: "pause" stands at 8 and has to build a Pause.
std::optional<TranscriptBody> line_body(std::size_t kind, const Json& o) {
  switch (kind) {
    case 0:
      if (auto text = line_text(o, "text")) return UserPrompt{std::move(*text)};
      return std::nullopt;
    case 1:
      if (auto revision = line_u32(o, "plan_revision")) return PlanStarted{*revision};
      return std::nullopt;
    case 2: {
      auto revision = line_u32(o, "plan_revision");
      auto summary = line_text(o, "change_summary");
      if (!revision || !summary) return std::nullopt;
      return PlanUpdated{*revision, std::move(*summary)};
    }
    case 3:
      return line_action(o);
    case 4: {
      auto revision = line_u32(o, "plan_revision");
      auto achieved = json_field::boolean(o, "goal_achieved");
      auto notes = line_text(o, "notes");
      if (!revision || !achieved || !notes) return std::nullopt;
      return Reflection{*revision, *achieved, std::move(*notes)};
    }
    case 5:
      return line_approval<ApprovalRequested>(o);
    case 6:
      return line_approval<ApprovalGranted>(o);
    case 7:
      return line_approval<ApprovalDenied>(o);
    case 8:
      if (auto reason = line_text(o, "reason")) return Pause{std::move(*reason)};
      return std::nullopt;
    case 9:
      return Resume{};
    case 10:
      return Cancel{};
    case 11:
      if (auto summary = line_text(o, "summary")) return Done{std::move(*summary)};
      return std::nullopt;
    case 12:
      if (auto reason = line_text(o, "reason")) return Failed{std::move(*reason)};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Error transcript_io(std::string_view step, const fs::path& path, std::error_code error) {
  return tool_error_with_message(error_code::io,
                                 std::string(step) + " " + path.string() + ": " + platform::io_error_text(error));
}

// Whether the file's last byte ends a line (an empty file does): a write cut short leaves part
// of a line behind, which the next line must not be glued to.
bool ends_at_line_boundary(const platform::FileHandle& file) {
  // An empty file has no last byte and counts as a boundary, and so does a failed read: no line
  // feed is added then.
  const auto last = platform::read_last_byte(file);
  return !last || !*last || **last == '\n';
}

}  // namespace

// `at` checks the index, so a variant left without a value throws instead of reading past the
// table.
std::string_view transcript_kind_word(const TranscriptBody& body) { return kTranscriptKinds.at(body.index()); }

// The keys keep the order in which they are set: the kind, the event's own keys, then the time and
// the sequence number.
OrderedJson transcript_event_to_json(const TranscriptEvent& event) {
  OrderedJson json;
  json["kind"] = transcript_kind_word(event.body);
  put_own_keys(json, event.body);
  json["ts"] = event.ts;
  json["seq"] = event.seq;
  return json;
}

Result<std::string> encode_transcript_event(const TranscriptEvent& event) {
  auto text = json_text_strict(transcript_event_to_json(event));
  if (!text) return fail(tool_error_with_message(error_code::parse, "encode jsonl: " + text.error().message));
  return text;
}

// An empty result means "skip this line": blank, not JSON, not an object, an unknown kind, or a
// required key that cannot be read. Keys it does not know are ignored.
std::optional<TranscriptEvent> decode_transcript_line(std::string_view line) {
  if (unicode::trim_white_space(line).empty()) return std::nullopt;
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto kind = json_field::one_of(*parsed, "kind", kTranscriptKinds);
  if (!kind) return std::nullopt;
  auto body = line_body(*kind, *parsed);
  auto ts = line_u64(*parsed, "ts");
  auto seq = line_u64(*parsed, "seq");
  if (!body || !ts || !seq) return std::nullopt;
  return TranscriptEvent{std::move(*body), *ts, *seq};
}

Result<void> write_transcript_line(const fs::path& path, const TranscriptEvent& event) {
  auto encoded = ZORVIK_TRY(encode_transcript_event(event));
  // Opened for reading as well as appending, because the last byte is looked at before the line is
  // written.
  auto file = platform::open_private_for_reading_append(path);
  if (!file) return fail(transcript_io("open", path, file.error()));
  std::string line;
  // Room for two line feeds: the one that ends this line and the one that may have to close a
  // broken line before it.
  line.reserve(encoded.size() + 2);
  // If the file ends in a fragment such as {"kind":"do, this line feed leaves the fragment on a
  // line of its own, which decoding skips, and the new event stays readable.
  if (!ends_at_line_boundary(*file)) line += '\n';
  line += encoded;
  line += '\n';
  if (auto written = platform::write_all(*file, line); !written)
    return fail(transcript_io("write", path, written.error()));
  return {};
}

// The caller's `seq` and `ts` are overwritten, and `job` is changed in place. The record is saved
// whole, so a field set beforehand is stored along with the event: `settle_job` sets its cancelled
// status this way and makes no separate save.
Result<TranscriptEvent> append_transcript_event(const JobStore& store, Job& job, TranscriptEvent event) {
  // Held over the check, the append and the save, so that another holder of this lock cannot take
  // the same sequence number in between.
  std::lock_guard lock(job_files_lock());
  // A record whose id names no job has no folder to append to.
  if (!is_job_id(job.id)) return fail(no_job_dir(job.id));
  const fs::path folder = job_folder(store, job.id);
  // Stands before the first write: when it fails, the transcript, state.json and the caller's
  // record are all still as they were.
  ZORVIK_TRY(job_unchanged_since_load(store, job));
  event.seq = job.transcriptCount;
  event.ts = store.now();
  ZORVIK_TRY(write_transcript_line(folder / "transcript.jsonl", event));
  // Raised only once the line is written. With a count of 7 the event gets number 7 and the count
  // becomes 8; after a failed write the count stays 7 for the next try.
  job.transcriptCount = event.seq + 1;
  const std::uint64_t stamped = store.now();
  job.updatedAt = stamped;
  job.lastHeartbeat = stamped;
  // The line comes before the record, so the count saved here does not include an event whose line
  // could not be written.
  ZORVIK_TRY(foundation::replace_with_fixed_temporary(folder / "state.json", encode_job_pretty(job)));
  return event;
}

Result<TranscriptEvent> append_transcript_event(const JobStore& store, Job& job, TranscriptBody body) {
  // The two zeros are only placeholders; the overload above sets both.
  return append_transcript_event(store, job, TranscriptEvent{std::move(body), 0, 0});
}

namespace {

// The tail is read from the end of the file in blocks, so that the last events of a long
// history cost what they hold, not what the whole history does. A line longer than a block
// doubles the next block.
constexpr std::size_t kTailBlockBytes = 64 * 1024;

Error transcript_read_failure(const std::string& text) {
  return tool_error_with_message(error_code::io, "read transcript: " + text);
}

}  // namespace

// Returns at most `limit` events, the newest ones, oldest first. An id that names no job or a
// transcript that is not there gives an empty list, while a file that cannot be opened or read is
// an error.
Result<std::vector<TranscriptEvent>> read_transcript(const JobStore& store, std::string_view job_id,
                                                     std::size_t limit) {
  std::vector<TranscriptEvent> events;
  if (!is_job_id(job_id)) return events;
  const fs::path path = job_folder(store, job_id) / "transcript.jsonl";
  if (!platform::describe_path(path, true)) return events;
  auto file = platform::open_for_locked_reading(path);
  if (!file) return fail(transcript_read_failure(platform::io_error_text(file.error())));
  auto facts = platform::describe(*file);
  if (!facts) return fail(transcript_read_failure(platform::io_error_text(facts.error())));

  // `pending` holds the bytes from `start` up to the end of what is not yet taken apart: whole
  // lines, and in front of them the end of a line whose beginning lies before `start`.
  std::uint64_t start = facts->size;
  std::string pending;
  std::size_t block = kTailBlockBytes;
  bool first_block = true;
  // Each line taken, newest first, is read as the forward reader of the whole file reads it:
  // any byte that is not UTF-8 fails the read, a line that holds no valid event is skipped.
  const auto take_line = [&](std::string_view line) -> Result<void> {
    // Checked line by line as lines are taken, so bad bytes in an older part that the limit leaves
    // unread do not fail the call.
    if (!unicode::is_valid_utf8(line)) return fail(transcript_read_failure("stream did not contain valid UTF-8"));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto event = decode_transcript_line(line)) events.push_back(std::move(*event));
    return {};
  };
  // Counts events, not lines: skipped lines do not use up the limit, and a limit of 0 reads no
  // block at all.
  while (events.size() < limit) {
    // Takes the text after the last line feed, then cuts `pending` at that feed. A file that ends
    // in a line feed yields an empty line first, which is skipped.
    if (const auto feed = pending.rfind('\n'); feed != std::string::npos) {
      ZORVIK_TRY(take_line(std::string_view(pending).substr(feed + 1)));
      pending.resize(feed);
      continue;
    }
    // No line feed is left and nothing lies in front, so `pending` is a complete line; anywhere
    // else its beginning might still be missing.
    if (start == 0) {
      // The file's first line.
      ZORVIK_TRY(take_line(pending));
      break;
    }
    // A file of 150,000 bytes is read from 84,464, then from 18,928, then from 0; the comparison
    // keeps the unsigned subtraction from wrapping at the last one.
    const std::uint64_t from = start > block ? start - block : 0;
    std::string bytes(static_cast<std::size_t>(start - from), '\0');
    auto got = platform::read_at(*file, from, bytes);
    if (!got) return fail(transcript_read_failure(platform::io_error_text(got.error())));
    // Only the last block can come back short: a failed append cut the file back meanwhile.
    if (*got < bytes.size() && !first_block) return fail(transcript_read_failure("the file shrank while it was read"));
    bytes.resize(*got);
    first_block = false;
    // The block lies before what is held, so it goes in front and completes the line that was cut
    // at `start`.
    pending.insert(0, bytes);
    start = from;
    // Each block moves and searches all of `pending` again, so with blocks of one size a very long
    // line would cost the square of its length; growing from 64 to 128 to 256 KiB keeps the cost
    // in proportion.
    if (pending.find('\n') == std::string::npos) block *= 2;
  }
  // The loop gathered the events newest first.
  std::reverse(events.begin(), events.end());
  return events;
}

}  // namespace zorvik::jobs
