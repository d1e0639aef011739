/*
 * Decides whether an owner's channel message is answered by one agent turn or handed back as a
 * job. The trimmed text is classified by a fixed greeting list or by a model call whose JSON
 * answer is checked strictly for its classification and loosely for the rest. Only quick_reply
 * goes on to the agent turn, whose prompt joins the history, the list of jobs under way and the
 * text. Failures before that turn fall back to a job, while a failure of the turn itself becomes
 * the reply. The exchange is appended to the history last, so the prompt never holds the current
 * message twice.
 */
#include "core/channel_routing/routing.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/agent/runtime_backend.h"
#include "core/channels/history.h"
#include "core/jobs/job_store.h"
#include "core/model/account_client.h"
#include "core/model/chat_model_client.h"

namespace zorvik::channel_routing {

using jobs::JobClassification;

namespace {

// Counted in bytes, not characters. It sends longer requests that merely open with a greeting to
// the model: "hey can you book me a table" has 27 bytes and is not taken as small talk.
constexpr std::size_t kShortcutMaxBytes = 24;
// Limits the jobs listed by name; the "more" line comes on top, so at most six lines follow the
// header.
constexpr std::size_t kBackgroundMaxLines = 5;
// Must be in lower case, since they are compared with lowered text. "ok" does not cover "okay",
// because a match needs the end of the text or a space after the word.
constexpr std::array<std::string_view, 10> kGreetings = {"hi",        "hello", "hey",  "yo",   "thanks",
                                                         "thank you", "ok",    "okay", "cool", "nice"};

// The separator goes before each word but the first. Testing for empty output is enough, as even
// an empty word adds its two quotes. The words "a" and "b" with " | " give "a" | "b", quotes
// included.
std::string quoted_list(std::initializer_list<std::string_view> words, std::string_view separator) {
  std::string out;
  for (auto word : words) {
    if (!out.empty()) out += separator;
    out += '"';
    out += word;
    out += '"';
  }
  return out;
}

// The bucket and goal words offered here must agree with classification_from_word and
// goal_kind_from_word. A bucket word unknown there fails the whole answer; an unknown goal kind
// turns into produce_artifact without an error.
std::string build_classifier_prompt() {
  std::string p;
  p += "You route user messages into one of three buckets for a goal-completion AI agent.\n\n";
  p += "Buckets:\n";
  p += "- \"quick_reply\": casual chat, 1-step lookups, single tool calls. Examples: " +
       quoted_list({"what time is it", "summarize this paragraph", "what's the weather in Boston"}, ", ") + ".\n";
  p += "- \"single_step_job\": one concrete action with one piece of feedback. Examples: " +
       quoted_list(
           {"close all my dropbox tabs", "rename file foo.txt to bar.txt", "send a thank-you email to sam@example.com"},
           ", ") +
       ".\n";
  p += "- \"multi_step_job\": sequences with branching, multi-tool use, judgment calls, or open-ended exploration. "
       "Examples: " +
       quoted_list({"plan my week", "research the top 5 BI vendors and write a brief",
                    "triage my unread emails and draft replies", "clean my downloads folder"},
                   ", ") +
       ".\n\n";
  p += "If unsure between two buckets, pick the higher one (quick < single < multi). Bias toward multi_step_job when "
       "the user mentions multiple targets (" +
       quoted_list({"emails", "tabs", "files"}, ", ") + "), or when " +
       quoted_list({"research", "plan", "draft", "triage", "organize", "investigate", "review"}, ", ") + " appear.\n\n";
  p += "Goal kinds:\n";
  p += "- \"produce_artifact\": result is a file/document/report/draft.\n";
  p += "- \"mutate_state\": result is a target state in some system (file moved, email sent, calendar updated).\n";
  p += "- \"bounded_enumeration\": process every item in a finite list.\n";
  p += "- \"open_ended_exploration\": time/budget-capped research/exploration.\n";
  p += "- \"reactive_watch\": triggered by future events.\n\n";
  p += "Return STRICTLY this JSON shape (no extra fields, no markdown):\n{\n";
  p += "  \"classification\": " + quoted_list({"quick_reply", "single_step_job", "multi_step_job"}, " | ") + ",\n";
  p += "  \"goal_summary\": \"<one short sentence restating the user's goal>\",\n";
  p += "  \"goal_kind\": " +
       quoted_list(
           {"produce_artifact", "mutate_state", "bounded_enumeration", "open_ended_exploration", "reactive_watch"},
           " | ") +
       ",\n";
  p += "  \"confidence\": 0.0 .. 1.0,\n";
  p += "  \"rationale\": \"<<=120 chars>\"\n}";
  return p;
}

// Touches only the bytes A to Z, so the length and the bytes of non-ASCII characters stay as they
// were.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only an answer that opens with a fence loses its closing fences.
std::string_view strip_fence(std::string_view answer) {
  std::string_view text = unicode::trim_white_space(answer);
  bool fenced = false;
  // The longer marker is tested first: the plain fence is a prefix of it and would leave the word
  // "json" in front of the object.
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
    fenced = true;
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
    fenced = true;
  }
  if (!fenced) return text;
  text = unicode::trim_white_space(text);
  while (text.ends_with("```")) text.remove_suffix(3);
  // Taking off the closing fence exposes the line break before it, which this second trim removes.
  return unicode::trim_white_space(text);
}

// Accepts the short forms without "_job" as well as the words the prompt offers. No match gives an
// empty result, which read_classifier_answer reports as an error.
std::optional<JobClassification> classification_from_word(std::string_view word) {
  if (word == "quick_reply") return JobClassification::quick_reply;
  if (word == "single_step" || word == "single_step_job") return JobClassification::single_step_job;
  if (word == "multi_step" || word == "multi_step_job") return JobClassification::multi_step_job;
  return std::nullopt;
}

// Cannot fail: an unknown word, or the empty text member_text gives for a missing member, ends as
// produce_artifact.
jobs::GoalKind goal_kind_from_word(std::string_view word) {
  if (word == "mutate_state") return jobs::GoalKind::mutate_state;
  if (word == "bounded_enumeration") return jobs::GoalKind::bounded_enumeration;
  if (word == "open_ended_exploration") return jobs::GoalKind::open_ended_exploration;
  if (word == "reactive_watch") return jobs::GoalKind::reactive_watch;
  return jobs::GoalKind::produce_artifact;
}

// A missing member and one that is not a string look the same to the caller: both give empty text.
std::string member_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

RouteOutcome needs_job(JobClassification classification) {
  RouteOutcome out;
  out.kind = RouteOutcome::Kind::needs_job;
  out.classification = classification;
  return out;
}

}  // namespace

const std::string& classifier_prompt() {
  // Built once, at the first call; initialisation of a local static is thread-safe and the
  // returned reference stays valid afterwards.
  static const std::string prompt = build_classifier_prompt();
  return prompt;
}

std::optional<MessageClassification> small_talk_shortcut(std::string_view trimmed) {
  if (trimmed.size() > kShortcutMaxBytes) return std::nullopt;
  const std::string lower = ascii_lower(trimmed);
  for (std::string_view word : kGreetings) {
    const std::string_view text = lower;
    // "hey there" matches because a space follows "hey" at index 3; "hiking" starts with "hi" but
    // has a "k" at index 2, so the search goes on and the model decides.
    if (text == word || (text.starts_with(word) && text.size() > word.size() && text[word.size()] == ' ')) {
      MessageClassification verdict;
      verdict.classification = JobClassification::quick_reply;
      // Keeps the owner's own spelling; the lowered copy serves only the comparison.
      verdict.goal_summary = std::string(trimmed);
      verdict.goal_kind = jobs::GoalKind::produce_artifact;
      verdict.confidence = 0.95F;
      verdict.rationale = "greeting";
      verdict.shortcut = true;
      return verdict;
    }
  }
  return std::nullopt;
}

Result<MessageClassification> read_classifier_answer(std::string_view answer) {
  auto parsed = parse_json_strict(strip_fence(answer));
  if (!parsed) return fail(tool_error_new("parse", "classifier answer is not JSON: " + parsed.error().message));
  if (!parsed->is_object()) return fail(tool_error_new("parse", "classifier answer is not an object"));
  const auto word = parsed->find("classification");
  // The classification alone is mandatory, since it decides the route; a wrong type is refused
  // like a missing member.
  if (word == parsed->end() || !word->is_string())
    return fail(tool_error_new("parse", "classifier answer has no classification"));
  const auto classification = classification_from_word(word->get<std::string>());
  if (!classification) return fail(tool_error_new("parse", "classifier answer has an unknown classification"));
  MessageClassification out;
  out.classification = *classification;
  out.goal_summary = member_text(*parsed, "goal_summary");
  out.rationale = member_text(*parsed, "rationale");
  out.goal_kind = goal_kind_from_word(member_text(*parsed, "goal_kind"));
  const auto confidence = parsed->find("confidence");
  // A missing or non-numeric confidence counts as 0.5. A number out of range is not an error: the
  // clamp below makes 1.7 into 1.0 and -2 into 0.
  out.confidence = confidence != parsed->end() && confidence->is_number() ? confidence->get<float>() : 0.5F;
  out.confidence = std::clamp(out.confidence, 0.0F, 1.0F);
  return out;
}

Result<MessageClassification> classify_message(const model::ModelClient& client, std::string_view trimmed) {
  if (auto verdict = small_talk_shortcut(trimmed)) return *verdict;
  model::ModelRequest request;
  request.system = classifier_prompt();
  request.user = std::string(trimmed);
  request.purpose = "job_classification";
  request.max_output_tokens = 180;
  request.temperature = 0.1F;
  request.json_object = true;
  request.role = model::ModelRole::Mirel;
  model::ModelCall call = client.call(std::move(request));
  auto outcome = call.wait();
  // There are two layers to unwrap: an empty outer value means the wait ended without a result,
  // while an inner error comes from the call and is passed on unchanged.
  if (!outcome) return fail(tool_error_new("cancelled", "classifier call did not finish"));
  if (!*outcome) return fail(std::move(outcome->error()));
  return read_classifier_answer((*outcome)->text);
}

std::string background_work_block() {
  auto store = jobs::open_default();
  // An unreadable store gives the same empty block as no jobs, so it does not keep the message
  // from being answered.
  if (!store) return {};
  auto listed = jobs::job_store_list(*store);
  if (!listed) return {};
  std::vector<std::string> lines;
  std::size_t kept = 0;
  for (const auto& job : *listed) {
    if (job.status != jobs::JobStatus::pending && job.status != jobs::JobStatus::planning &&
        job.status != jobs::JobStatus::running)
      continue;
    // Counted before the limit is tested, so that the total goes on past the listed lines. With 8
    // jobs under way, five are listed and the last line reports 3 more.
    ++kept;
    if (lines.size() == kBackgroundMaxLines) continue;
    std::string progress = job.progress ? std::string(unicode::trim_white_space(*job.progress)) : std::string();
    if (progress.empty()) progress = "no progress recorded yet";
    lines.push_back("- " + job.id + " (" + std::string(jobs::job_status_word(job.status)) +
                    "): " + jobs::job_short_label(job) + " \u2014 " + progress);
  }
  if (kept == 0) return {};
  if (kept > kBackgroundMaxLines)
    lines.push_back("- \u2026and " + std::to_string(kept - kBackgroundMaxLines) + " more");
  std::string block(kBackgroundHeader);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // No break is needed before the first line, because the header already ends with one.
    if (i != 0) block += '\n';
    block += lines[i];
  }
  return block;
}

std::string routing_session_id(std::string_view conversation_key) {
  if (agent::validate_pin_identifier(conversation_key)) return std::string(conversation_key);
  // A key without a colon gives an empty channel word, and so the prefix "channel". The digest
  // below covers the whole key, so the same conversation gets the same session each time.
  const std::size_t colon = conversation_key.find(':');
  const std::string channel(conversation_key.substr(0, colon == std::string_view::npos ? 0 : colon));
  return (channel.empty() || !agent::validate_pin_identifier(channel) ? std::string("channel") : channel) + ":" +
         sha256_hex_text(conversation_key).substr(0, 32);
}

RouteOutcome route_inbound_message(const InboundMessage& message, const agent::SessionTurnRunner& run) {
  const std::string trimmed(unicode::trim_white_space(message.text));
  // Blank text leaves before credentials are loaded or a model is called.
  if (trimmed.empty()) return needs_job(JobClassification::multi_step_job);

  auto bearer = model::load_wizard_credentials();
  if (!bearer) return needs_job(JobClassification::multi_step_job);
  const model::ChatCompletionsClient client(std::string(bearer->view()));
  auto verdict = classify_message(client, trimmed);
  if (!verdict) return needs_job(JobClassification::multi_step_job);
  if (verdict->classification != JobClassification::quick_reply) return needs_job(verdict->classification);

  const std::string block = background_work_block();
  // The job list goes into the prompt only. The turn's owner message and the history entry take
  // the bare text, so old lists do not pile up in later prompts.
  const std::string body = block.empty() ? trimmed : block + "\n\n" + trimmed;
  const std::string prompt =
      channels::render_channel_history(channels::channel_history_load(message.conversation_key), body);

  agent::InternalTurn turn;
  turn.prompt = prompt;
  turn.session_id = routing_session_id(message.conversation_key);
  turn.owner_message = trimmed;
  turn.owner_principal = message.owner_principal;
  turn.binding_generation = message.binding_generation;
  turn.ingress = message.ingress;
  auto answered = agent::send_turn_internal(std::move(turn), run);

  RouteOutcome out;
  out.kind = RouteOutcome::Kind::replied;
  if (!answered) {
    // The owner gets the error's code and message as an ordinary reply, so the outcome is still
    // replied and no job is made.
    out.reply = std::string(kFailedAnswerPrefix) + answered.error().code + ": " + answered.error().message;
  } else {
    const std::string_view text = unicode::trim_white_space(*answered);
    out.reply = text.empty() ? std::string(kEmptyAnswer) : std::string(text);
  }
  // Failed and empty answers are recorded too, so the history holds the text handed over for
  // delivery. Callers must not append it again.
  channels::channel_history_append(message.conversation_key, trimmed, out.reply);
  return out;
}

}  // namespace zorvik::channel_routing
