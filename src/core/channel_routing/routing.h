// The owner's message from a remote channel, once the channel's poller has let it through its
// owner gate and its scanner: small talk and quick questions are answered at once by one agent
// turn that sees the conversation's recent turns and the owner's running background jobs, the
// exchange kept in the conversation's history; anything larger goes back to the poller as the
// classification of the job it creates. The decision is one cheap model call, unless a greeting
// shortcut settles it first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/agent/sub_agents.h"
#include "core/authority/request_grant.h"
#include "core/jobs/job_record.h"
#include "core/jobs/plan.h"
#include "core/model/model_client.h"

namespace zorvik::channel_routing {

struct MessageClassification {
  jobs::JobClassification classification = jobs::JobClassification::multi_step_job;
  std::string goal_summary;
  jobs::GoalKind goal_kind = jobs::GoalKind::produce_artifact;
  float confidence = 0.5F;
  std::string rationale;
  bool shortcut = false;  // the greeting shortcut decided, not the model
};

// The classifier's system text, exactly as the model receives it.
const std::string& classifier_prompt();

// The greeting shortcut alone: set for a text of at most 24 bytes that is, in ASCII lower case, one
// of the greeting words, or one of them followed by a space and more.
std::optional<MessageClassification> small_talk_shortcut(std::string_view trimmed);

// Reads the classifier's answer (a fenced block allowed): `classification` must be one of the
// accepted words, exact case; the other members are read leniently.
Result<MessageClassification> read_classifier_answer(std::string_view answer);

// The shortcut, else one model call (role Mirel, JSON object, at most 180 tokens, temperature
// 0.1). A model error or an unusable answer fails it.
Result<MessageClassification> classify_message(const model::ModelClient& client, std::string_view trimmed);

// What the poller hands over. The router reads neither the principal nor the generation: both go
// to the agent turn, which binds the owner's authority to it.
struct InboundMessage {
  std::string text;
  std::string conversation_key;  // "telegram:<chat id>", "slack:<channel id>", ...
  std::string owner_principal;
  std::string binding_generation;
  authority::RequestIngress ingress = authority::RequestIngress::paired_telegram;
};

struct RouteOutcome {
  enum class Kind { replied, needs_job } kind = Kind::needs_job;
  std::string reply;  // replied: what the poller delivers; already in the history
  jobs::JobClassification classification = jobs::JobClassification::multi_step_job;  // needs_job
};

inline constexpr std::string_view kBackgroundHeader =
    "[background_work_in_flight]\nThese are your own background jobs right now. If the user is asking how things "
    "are going, answer from this list and do not invent status.\n";
inline constexpr std::string_view kEmptyAnswer =
    "I came back empty on that one \u2014 ask me again and I'll try a different way.";
inline constexpr std::string_view kFailedAnswerPrefix = "\u2717 I couldn't answer that: ";

// The background-work block of the job store's running jobs; empty when there are none or the
// store cannot be read.
std::string background_work_block();

// The agent session of a conversation: its key, when the key is a session name as it stands;
// else the channel's word and a digest of the key ("teams:<32 hex>"), since a Teams chat id
// carries an "@" that no session name may hold.
std::string routing_session_id(std::string_view conversation_key);

// Never fails: every failure inside ends in one of the two outcomes. Blank text, no account
// credentials or a failed classification give multi_step_job with nothing recorded.
RouteOutcome route_inbound_message(const InboundMessage& message, const agent::SessionTurnRunner& run);

}  // namespace zorvik::channel_routing
