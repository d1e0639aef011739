/*
 * Turns a job record into JSON text and back. decode_job parses the text strictly, then fills a
 * Job through small readers, and the first one that fails ends the whole decode, so no half-filled
 * job is returned. job_to_json is its mirror image, and both encoders go through it, so the
 * indented and compact forms hold the same keys. Reading and writing share the word tables, which
 * are indexed by enum value. A new field needs a line in the reader and one in the writer, and a
 * nested one also belongs in its record's key list.
 */
#include "core/jobs/job_record.h"

#include <array>

#include "base/unicode.h"

namespace zorvik::jobs {

namespace {

// A word's position is its enum value: reading casts the index found here, and writing indexes
// with the value. "paused" sits at index 4, which is JobStatus::paused. Reordering the table or
// the enum alone would silently change what stored records mean; the three tables below follow the
// same rule.
constexpr auto kJobStatusWords = std::to_array<std::string_view>(
    {"pending", "planning", "running", "waiting_user", "paused", "done", "failed", "cancelled"});
constexpr auto kJobClassificationWords =
    std::to_array<std::string_view>({"quick_reply", "single_step_job", "multi_step_job"});
constexpr auto kJobOriginWords = std::to_array<std::string_view>(
    {"user_chat", "scheduled_task", "telegram", "slack", "email_in", "teams", "voice_session", "resume"});
constexpr auto kHandoffKindWords =
    std::to_array<std::string_view>({"update", "needs_input", "needs_approval", "done", "failed"});

// The order counts here, because read_sealed_text also accepts an array, whose values have no
// names and are matched by position: version, then nonce, then ciphertext.
constexpr auto kSealedTextFields =
    std::to_array<std::string_view>({"version", "nonceBase64url", "ciphertextBase64url"});
constexpr auto kJobBudgetFields = std::to_array<std::string_view>(
    {"tokensRemaining", "dollarsRemainingCents", "iterationsRemaining", "wallClockRemainingSecs", "initialTokens",
     "initialDollarsCents", "initialIterations", "initialWallClockSecs"});
constexpr auto kSafetyEnvelopeFields = std::to_array<std::string_view>({"preapproved", "alwaysAsk"});
constexpr auto kHandoffFields = std::to_array<std::string_view>({"kind", "message", "ts", "delivered"});
constexpr auto kContextEnvelopeFields =
    std::to_array<std::string_view>({"contextHash", "kernelVersion", "registryVersion", "instructionIds", "modelRole",
                                     "modelId", "governedAction", "runtimeBackend"});

// Both bounds count Unicode scalars, not bytes, and include the ellipsis that job_cut_chars adds.
constexpr std::size_t kSummaryGoalChars = 240;
constexpr std::size_t kSummaryLabelChars = 120;

// Records nested in a job skip the keys they do not know, like the job itself.
Result<Json> job_nested_record(const Json& value, std::string_view what, std::span<const std::string_view> fields) {
  return json_field::record(value, what, fields, json_field::UnknownKeys::skip, json_field::ArrayForm::refused);
}

// Finds the word's index in the table and casts it to the enum. The cast itself checks nothing, so
// `words` must be the table that belongs to E; an unknown word has already failed in one_of.
template <typename E, std::size_t N>
Result<E> job_read_word(const Json& object, std::string_view key, const std::array<std::string_view, N>& words) {
  auto index = ZORVIK_TRY(json_field::one_of(object, key, words));
  return static_cast<E>(index);
}

// The readers of fields that have a default: absent gives it, null is a wrong type.
Result<std::uint64_t> job_u64_or_zero(const Json& object, std::string_view key) {
  // Asking for the key first is what separates absent from null: a null value is present, so it
  // goes on to the typed reader and is refused there.
  if (!object.contains(key)) return std::uint64_t{0};
  return json_field::u64(object, key);
}
Result<std::uint32_t> job_u32_or_zero(const Json& object, std::string_view key) {
  if (!object.contains(key)) return std::uint32_t{0};
  return json_field::u32(object, key);
}
Result<std::vector<std::string>> job_list_or_empty(const Json& object, std::string_view key) {
  if (!object.contains(key)) return std::vector<std::string>{};
  return json_field::string_list(object, key);
}
// The job and its context envelope both read their backend here, so an absent key gives the same
// default in either place.
Result<std::string> job_backend_or_default(const Json& object) {
  if (!object.contains("runtimeBackend")) return std::string(default_runtime_backend());
  return json_field::string(object, "runtimeBackend");
}
// An optional record: absent or null is none.
const Json* job_present(const Json& object, std::string_view key) {
  // The pointer leads into `object`, so it is good only while that JSON value lives and stays
  // unchanged; decode_job keeps the parsed text for the whole read.
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// All eight numbers are required. They are read in record order, so that when several are missing
// the error names the first.
Result<JobBudget> read_job_budget(const Json& object) {
  auto value = ZORVIK_TRY(json_field::require(object, "budget"));
  auto members = ZORVIK_TRY(job_nested_record(*value, "budget", kJobBudgetFields));
  JobBudget b;
  // A braced list needs elements of one type, so a loop can cover only the 64-bit members. The two
  // iteration counts are 32-bit and are read on their own, which is why the loops break where they
  // do.
  for (auto [key, into] : {std::pair{"tokensRemaining", &b.tokensRemaining},
                           std::pair{"dollarsRemainingCents", &b.dollarsRemainingCents}}) {
    auto n = ZORVIK_TRY(json_field::u64(members, key));
    *into = n;
  }
  b.iterationsRemaining = ZORVIK_TRY(json_field::u32(members, "iterationsRemaining"));
  for (auto [key, into] :
       {std::pair{"wallClockRemainingSecs", &b.wallClockRemainingSecs}, std::pair{"initialTokens", &b.initialTokens},
        std::pair{"initialDollarsCents", &b.initialDollarsCents}}) {
    auto n = ZORVIK_TRY(json_field::u64(members, key));
    *into = n;
  }
  b.initialIterations = ZORVIK_TRY(json_field::u32(members, "initialIterations"));
  b.initialWallClockSecs = ZORVIK_TRY(json_field::u64(members, "initialWallClockSecs"));
  return b;
}

// Both lists must be present, even when empty: a job without its safety lists fails to decode
// instead of getting defaults, unlike `dependsOn`, where an absent key means an empty list.
Result<SafetyEnvelope> read_safety_envelope(const Json& object) {
  auto value = ZORVIK_TRY(json_field::require(object, "safetyEnvelope"));
  auto members = ZORVIK_TRY(job_nested_record(*value, "safetyEnvelope", kSafetyEnvelopeFields));
  auto preapproved = ZORVIK_TRY(json_field::string_list(members, "preapproved"));
  auto always = ZORVIK_TRY(json_field::string_list(members, "alwaysAsk"));
  return SafetyEnvelope{std::move(preapproved), std::move(always)};
}

Result<Handoff> read_handoff(const Json& value) {
  auto members = ZORVIK_TRY(job_nested_record(value, "handoff", kHandoffFields));
  Handoff h;
  h.kind = ZORVIK_TRY(job_read_word<HandoffKind>(members, "kind", kHandoffKindWords));
  h.message = ZORVIK_TRY(json_field::string(members, "message"));
  h.ts = ZORVIK_TRY(json_field::u64(members, "ts"));
  // An absent key leaves the member's default, so the notice counts as not delivered.
  if (members.contains("delivered")) {
    h.delivered = ZORVIK_TRY(json_field::boolean(members, "delivered"));
  }
  return h;
}

// An absent queue is an empty one, but null or any other value that is not an array is an error.
// One bad entry fails the whole queue, and with it the job, so a notice is not dropped unseen.
Result<std::vector<Handoff>> read_handoff_queue(const Json& object) {
  std::vector<Handoff> queue;
  const auto it = object.find("handoffQueue");
  if (it == object.end()) return queue;
  if (!it->is_array()) return fail(tool_error_parse("invalid type for field `handoffQueue`: expected a sequence"));
  for (const Json& entry : *it) {
    auto handoff = ZORVIK_TRY(read_handoff(entry));
    queue.push_back(std::move(handoff));
  }
  return queue;
}

Result<JobContextEnvelope> read_context_envelope(const Json& value) {
  auto members = ZORVIK_TRY(job_nested_record(value, "contextEnvelope", kContextEnvelopeFields));
  JobContextEnvelope e;
  // The texts are read in two loops with the id list between them, which keeps the reads in record
  // order and so reports the first missing member.
  for (auto [key, into] : {std::pair{"contextHash", &e.contextHash}, std::pair{"kernelVersion", &e.kernelVersion},
                           std::pair{"registryVersion", &e.registryVersion}}) {
    auto text = ZORVIK_TRY(json_field::string(members, key));
    *into = std::move(text);
  }
  e.instructionIds = ZORVIK_TRY(json_field::string_list(members, "instructionIds"));
  for (auto [key, into] : {std::pair{"modelRole", &e.modelRole}, std::pair{"modelId", &e.modelId}}) {
    auto text = ZORVIK_TRY(json_field::string(members, key));
    *into = std::move(text);
  }
  e.governedAction = ZORVIK_TRY(json_field::boolean(members, "governedAction"));
  e.runtimeBackend = ZORVIK_TRY(job_backend_or_default(members));
  return e;
}

// The object form is written even for a text that was read from the array form, so saving a job
// normalises it.
OrderedJson sealed_text_to_json(const SealedText& sealed) {
  OrderedJson json;
  json["version"] = sealed.version;
  json["nonceBase64url"] = sealed.nonceBase64url;
  json["ciphertextBase64url"] = sealed.ciphertextBase64url;
  return json;
}

OrderedJson context_envelope_to_json(const JobContextEnvelope& e) {
  OrderedJson json;
  json["contextHash"] = e.contextHash;
  json["kernelVersion"] = e.kernelVersion;
  json["registryVersion"] = e.registryVersion;
  json["instructionIds"] = e.instructionIds;
  json["modelRole"] = e.modelRole;
  json["modelId"] = e.modelId;
  json["governedAction"] = e.governedAction;
  json["runtimeBackend"] = e.runtimeBackend;
  return json;
}

// The ellipsis takes one place of the bound. With a bound of 240, a text of 240 scalars comes back
// whole, while one of 241 keeps its first 239 and gains the ellipsis, 240 in all. The bound must
// be at least 1, because 0 would wrap around in the subtraction.
std::string job_cut_chars(const std::string& text, std::size_t bound) {
  if (unicode::count_scalars(text) <= bound) return text;
  return std::string(unicode::take_scalars(text, bound - 1)) + "\u2026";
}

}  // namespace

// The lookup is range-checked: a value cast from outside the enum throws std::out_of_range and
// does not read past the table.
std::string_view job_status_word(JobStatus status) { return kJobStatusWords.at(static_cast<std::size_t>(status)); }
std::string_view job_classification_word(JobClassification classification) {
  return kJobClassificationWords.at(static_cast<std::size_t>(classification));
}
std::string_view job_origin_word(JobOrigin origin) { return kJobOriginWords.at(static_cast<std::size_t>(origin)); }
std::string_view handoff_kind_word(HandoffKind kind) { return kHandoffKindWords.at(static_cast<std::size_t>(kind)); }
// Not the opposite of is_under_way: waiting_user and paused answer false to both, so a caller must
// not derive one from the other.
bool is_terminal(JobStatus status) {
  return status == JobStatus::done || status == JobStatus::failed || status == JobStatus::cancelled;
}
bool is_under_way(JobStatus status) {
  return status == JobStatus::pending || status == JobStatus::planning || status == JobStatus::running;
}
// A view of a string literal, valid for the whole run; the records copy it into strings of their
// own.
std::string_view default_runtime_backend() { return "agent_session"; }

Result<std::optional<SealedText>> read_sealed_text(const Json& value) {
  // An empty optional is a successful read that found no sealed text, as distinct from a failed
  // read. The caller handles an absent key.
  if (value.is_null()) return std::optional<SealedText>{};
  // Stricter than the job's other nested records, which skip unknown keys and refuse arrays: here
  // an extra key is an error and the array form is taken.
  auto members = ZORVIK_TRY(json_field::record(value, "sealed text", kSealedTextFields, json_field::UnknownKeys::refuse,
                                               json_field::ArrayForm::accepted));
  SealedText sealed;
  sealed.version = ZORVIK_TRY(json_field::u32(members, "version"));
  sealed.nonceBase64url = ZORVIK_TRY(json_field::string(members, "nonceBase64url"));
  sealed.ciphertextBase64url = ZORVIK_TRY(json_field::string(members, "ciphertextBase64url"));
  return std::optional<SealedText>(std::move(sealed));
}

// Required fields come first, in record order, then the ones that may be absent. Each ZORVIK_TRY
// returns at once on failure, so the order of the lines decides which of several errors is
// reported.
Result<Job> decode_job(std::string_view text) {
  auto parsed = ZORVIK_TRY(parse_json_strict(text));
  ZORVIK_TRY(json_field::is_object(parsed, "job"));
  const Json& o = parsed;
  Job job;
  for (auto [key, into] : {std::pair{"id", &job.id}, std::pair{"goal", &job.goal}}) {
    auto value = ZORVIK_TRY(json_field::string(o, key));
    *into = std::move(value);
  }
  job.status = ZORVIK_TRY(job_read_word<JobStatus>(o, "status", kJobStatusWords));
  job.classification = ZORVIK_TRY(job_read_word<JobClassification>(o, "classification", kJobClassificationWords));
  job.origin = ZORVIK_TRY(job_read_word<JobOrigin>(o, "origin", kJobOriginWords));
  for (auto [key, into] : {std::pair{"createdAt", &job.createdAt}, std::pair{"updatedAt", &job.updatedAt},
                           std::pair{"lastHeartbeat", &job.lastHeartbeat}}) {
    auto value = ZORVIK_TRY(json_field::u64(o, key));
    *into = value;
  }
  job.budget = ZORVIK_TRY(read_job_budget(o));
  job.safetyEnvelope = ZORVIK_TRY(read_safety_envelope(o));

  // From here on a key may be absent. Counts then become 0, lists empty, texts and records none,
  // and the backend its default.
  job.transcriptCount = ZORVIK_TRY(job_u64_or_zero(o, "transcriptCount"));
  // The record interleaves these texts with other fields, but they can share one loop because none
  // is required, so reading them early cannot hide an earlier missing field.
  for (auto [key, into] : {std::pair{"chatId", &job.chatId}, std::pair{"summary", &job.summary},
                           std::pair{"waitingReason", &job.waitingReason}, std::pair{"label", &job.label},
                           std::pair{"progress", &job.progress}, std::pair{"answer", &job.answer},
                           std::pair{"failureReason", &job.failureReason}, std::pair{"parentTaskId", &job.parentTaskId},
                           std::pair{"authorizationOwnerPrincipal", &job.authorizationOwnerPrincipal},
                           std::pair{"authorizationBindingGeneration", &job.authorizationBindingGeneration},
                           std::pair{"authorizationOriginMessageId", &job.authorizationOriginMessageId},
                           std::pair{"authorizationSourceSha256", &job.authorizationSourceSha256}}) {
    auto value = ZORVIK_TRY(json_field::optional_string(o, key));
    *into = std::move(value);
  }
  job.emptyOutputStreak = ZORVIK_TRY(job_u32_or_zero(o, "emptyOutputStreak"));
  job.dependsOn = ZORVIK_TRY(job_list_or_empty(o, "dependsOn"));
  job.handoffQueue = ZORVIK_TRY(read_handoff_queue(o));
  job.runtimeBackend = ZORVIK_TRY(job_backend_or_default(o));
  // Being optional ends at the envelope itself: once it is there and not null, its members are
  // required, except for the runtime backend, and a missing one fails the whole job.
  if (const Json* value = job_present(o, "contextEnvelope")) {
    job.contextEnvelope = ZORVIK_TRY(read_context_envelope(*value));
  }
  if (const Json* value = job_present(o, "requestGrant")) {
    job.requestGrant = ZORVIK_TRY(authority::request_grant_from_carried_json(*value));
  }
  job.authorizationUseOffset = ZORVIK_TRY(job_u32_or_zero(o, "authorizationUseOffset"));
  // job_present is not needed here, since read_sealed_text turns null into none by itself.
  if (const auto it = o.find("authorizationSourceSealed"); it != o.end()) {
    job.authorizationSourceSealed = ZORVIK_TRY(read_sealed_text(*it));
  }
  return job;
}

// The order of the assignments is the order of the keys in the text, so a new field goes where the
// record has it, not simply at the end.
OrderedJson job_to_json(const Job& job) {
  OrderedJson json;
  json["id"] = job.id;
  json["goal"] = job.goal;
  json["status"] = job_status_word(job.status);
  json["classification"] = job_classification_word(job.classification);
  json["origin"] = job_origin_word(job.origin);
  json["createdAt"] = job.createdAt;
  json["updatedAt"] = job.updatedAt;
  json["lastHeartbeat"] = job.lastHeartbeat;
  OrderedJson budget;
  budget["tokensRemaining"] = job.budget.tokensRemaining;
  budget["dollarsRemainingCents"] = job.budget.dollarsRemainingCents;
  budget["iterationsRemaining"] = job.budget.iterationsRemaining;
  budget["wallClockRemainingSecs"] = job.budget.wallClockRemainingSecs;
  budget["initialTokens"] = job.budget.initialTokens;
  budget["initialDollarsCents"] = job.budget.initialDollarsCents;
  budget["initialIterations"] = job.budget.initialIterations;
  budget["initialWallClockSecs"] = job.budget.initialWallClockSecs;
  json["budget"] = std::move(budget);
  OrderedJson envelope;
  envelope["preapproved"] = job.safetyEnvelope.preapproved;
  envelope["alwaysAsk"] = job.safetyEnvelope.alwaysAsk;
  json["safetyEnvelope"] = std::move(envelope);
  json["transcriptCount"] = job.transcriptCount;
  json["chatId"] = json_or_null(job.chatId);
  json["summary"] = json_or_null(job.summary);
  json["waitingReason"] = json_or_null(job.waitingReason);
  json["label"] = json_or_null(job.label);
  json["progress"] = json_or_null(job.progress);
  json["answer"] = json_or_null(job.answer);
  json["emptyOutputStreak"] = job.emptyOutputStreak;
  json["failureReason"] = json_or_null(job.failureReason);
  json["parentTaskId"] = json_or_null(job.parentTaskId);
  json["dependsOn"] = job.dependsOn;
  // Made an array from the start, because a default-constructed value would be written as null
  // when no notice is queued, and read_handoff_queue refuses null.
  OrderedJson queue = OrderedJson::array();
  for (const Handoff& h : job.handoffQueue) {
    OrderedJson entry;
    entry["kind"] = handoff_kind_word(h.kind);
    entry["message"] = h.message;
    entry["ts"] = h.ts;
    entry["delivered"] = h.delivered;
    queue.push_back(std::move(entry));
  }
  json["handoffQueue"] = std::move(queue);
  json["runtimeBackend"] = job.runtimeBackend;
  // Both branches of the conditional need the same type, so the null is wrapped in OrderedJson.
  json["contextEnvelope"] = job.contextEnvelope ? context_envelope_to_json(*job.contextEnvelope) : OrderedJson(nullptr);
  json["requestGrant"] = job.requestGrant ? authority::request_grant_to_json(*job.requestGrant) : OrderedJson(nullptr);
  json["authorizationOwnerPrincipal"] = json_or_null(job.authorizationOwnerPrincipal);
  json["authorizationBindingGeneration"] = json_or_null(job.authorizationBindingGeneration);
  json["authorizationOriginMessageId"] = json_or_null(job.authorizationOriginMessageId);
  json["authorizationUseOffset"] = job.authorizationUseOffset;
  json["authorizationSourceSha256"] = json_or_null(job.authorizationSourceSha256);
  // The one key of the job itself that is left out when empty; reading treats a missing key and
  // null alike, so the job still comes back equal.
  if (job.authorizationSourceSealed)
    json["authorizationSourceSealed"] = sealed_text_to_json(*job.authorizationSourceSealed);
  return json;
}

std::string encode_job_pretty(const Job& job) { return json_text(job_to_json(job), JsonStyle::pretty); }

std::string encode_job_compact(const Job& job) { return json_text(job_to_json(job), JsonStyle::compact); }

Json job_summary_json(const Job& job) {
  Json summary{
      {"id", job.id}, {"status", job_status_word(job.status)}, {"goal", job_cut_chars(job.goal, kSummaryGoalChars)}};
  // An empty label still counts as a label and is written; only an unset one leaves the key out.
  if (job.label) summary["label"] = job_cut_chars(*job.label, kSummaryLabelChars);
  return summary;
}

}  // namespace zorvik::jobs
