/*
 * Reads one page of the paired conversation and carries each message to its end: dropped, answered
 * at once, or turned into a job. poll_slack_conversation walks the page oldest first, passes
 * messages not yet handled to handle_slack_owner_message and uses the returned end to decide when
 * the read position is saved. The handler checks in a fixed order, sender first, then the
 * injection scan, the commands, the router and last the job store, so a later step sees only what
 * the earlier ones let through. Two records stop repeats: the poller's in-memory set and the
 * position saved in the Slack config.
 */
#include "core/slack/inbound.h"

#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/authority/request_grant.h"
#include "core/channel_routing/routing.h"
#include "core/channels/channel_reply.h"
#include "core/channels/history.h"
#include "core/foundation/audit.h"
#include "core/foundation/safety.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/slack/job_runner.h"

namespace zorvik::slack {

namespace {

// The change that would not move the read position; nothing is saved for it.
constexpr std::string_view kSlackPositionKept = "slack_position_kept";

// An optional id as the diagnostics write it: Some("<id>") or None.
std::string slack_optional_id(const std::optional<std::string>& id) {
  return id ? "Some(\"" + *id + "\")" : std::string("None");
}

// An absent id becomes an explicit null, so the audit details keep the same members either way.
Json slack_id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

// The result of the append is discarded on purpose: a message stays dropped even when its audit
// event could not be written.
void audit_slack_drop(std::string kind, std::string summary, Json details) {
  foundation::AuditEvent event;
  event.kind = std::move(kind);
  event.severity = "warning";
  event.summary = std::move(summary);
  event.surface = "slack";
  event.details = std::move(details);
  static_cast<void>(foundation::append_audit_event(std::move(event)));
}

// Moves the stored read position to `ts` when it is newer, while the conversation is still the
// paired one; a failed save is left for the next message or cycle.
void advance_slack_read_position(const std::string& channel, const std::string& ts) {
  // Comparing with "0" is only a test that `ts` reads as a number. Since "0" itself parses, an
  // empty result can come only from `ts`, and such a value must not become the stored position.
  if (!slack_ts_greater(ts, "0").has_value()) return;
  // The checks run inside the update, against the config it passes in, because the pairing may
  // have changed since this pass loaded its own copy. Returning a failure is how the callback
  // declines the save.
  static_cast<void>(channels::update_slack_config([&](channels::SlackConfig& config) -> Result<void> {
    if (config.ownerChannelId != channel) return fail(tool_error_new(kSlackPositionKept, "another conversation"));
    // Only a definite false keeps the old position. With "1700.0002" stored, "1700.0001" compares
    // false and is refused, while a stored value that does not parse gives no answer at all and is
    // replaced.
    if (config.lastTs && slack_ts_greater(ts, *config.lastTs) == false)
      return fail(tool_error_new(kSlackPositionKept, "not newer"));
    config.lastTs = ts;
    return {};
  }));
}

}  // namespace

SlackMessageEnd handle_slack_owner_message(std::string_view token, const channels::SlackConfig& config,
                                           const channels::SlackMessage& message, const SlackPollerServices& services) {
  // Messages with a subtype, from a bot or with only white space end here without a log line, an
  // audit event or a reply.
  if (message.type != "message" || message.subtype || message.bot_id || !message.text ||
      unicode::trim_white_space(*message.text).empty())
    return SlackMessageEnd::dropped;
  // The bot's own messages share this conversation. Without this line each would reach the owner
  // check below and be audited as a stranger's.
  if (config.botUserId && message.user && *config.botUserId == *message.user) return SlackMessageEnd::dropped;
  const std::string channel = config.ownerChannelId.value_or("");
  // A missing id on either side counts as a mismatch, so a config without an owner id lets nobody
  // through. The sender gets no reply; the drop shows only in the diagnostics and the audit log.
  if (!config.ownerUserId || !message.user || *config.ownerUserId != *message.user) {
    diagnostic_line("slack", "dropping message from non-owner user (from=" + slack_optional_id(message.user) +
                                 ", expected=" + slack_optional_id(config.ownerUserId) + ")");
    audit_slack_drop("slack.dropped_non_owner_user", "Dropped Slack message from non-owner user in owner DM channel",
                     Json{{"channel", channel},
                          {"from_user", slack_id_or_null(message.user)},
                          {"owner_user_id", slack_id_or_null(config.ownerUserId)}});
    return SlackMessageEnd::dropped;
  }
  const std::string message_id = message.ts.value_or("missing-ts");
  const std::string& received = *message.text;
  // Every answer goes out under the message's own id, its source text and a stage name such as
  // "ack" or "failure". The lambda captures by reference, so it must not leave this call.
  const auto reply = [&](std::string_view source, std::string_view stage, std::string_view text) {
    return channels::deliver_slack_owner_reply(token, channel, message_id, source, stage, text);
  };

  // The scan comes before the commands and the router, so blocked text can neither act as a
  // command nor become a job. Recommendations other than block let the message go on.
  const foundation::ScanReport scan = foundation::scan_prompt_injection(received, "slack_inbound");
  if (scan.recommendation == foundation::ScanRecommendation::block) {
    static_cast<void>(reply(received, "safety", kSlackSafetyText));
    // Channel and sender are written as hashes, and of the findings only their number, so the
    // flagged text does not enter the audit log.
    audit_slack_drop("slack.dropped_injection", "Dropped Slack message flagged as prompt-injection",
                     Json{{"channel_sha256", sha256_hex_text(channel)},
                          {"from_user_sha256", sha256_hex_text(*message.user)},
                          {"flags", scan.flags.size()}});
    // Counts as carried although the text was refused: the owner has been sent an answer, and
    // saving the position right away keeps a restart from sending it again.
    return SlackMessageEnd::carried;
  }

  const std::string text(unicode::trim_white_space(received));
  auto binding = authority::slack_owner_binding();
  // Routing and job authorization below both need the principal and the binding generation.
  // Without either the message ends here, with no reply.
  if (!binding || !binding->principal || !binding->bindingGeneration) return SlackMessageEnd::carried;

  // The lowered copy serves only the command comparison; the router and the job get the text in
  // its own case. The whole text has to match: "HELP" is the command, "help me" goes to the
  // router.
  const std::string lower = unicode::ascii_lower(text);
  if (lower == "help" || lower == "/help") {
    static_cast<void>(reply(text, "help", kSlackHelpText));
    return SlackMessageEnd::carried;
  }
  if (lower == "status" || lower == "/status") {
    static_cast<void>(reply(text, "status",
                            "\xE2\x97\x8F Active jobs: " + std::to_string(jobs::count_jobs_under_way()) +
                                "\n\xE2\x97\x8F Bot: connected\n\xE2\x97\x8F Loop: running"));
    return SlackMessageEnd::carried;
  }

  // The job runner builds the same "slack:" key, so a job's settlement lands in the same history
  // as the acknowledgement written below.
  const std::string key = "slack:" + channel;
  const channel_routing::RouteOutcome routed = channel_routing::route_inbound_message(
      {text, key, *binding->principal, *binding->bindingGeneration, authority::RequestIngress::paired_slack},
      services.run);
  // The router has already produced the answer, so no job is made. Any other outcome falls through
  // to the job store.
  if (routed.kind == channel_routing::RouteOutcome::Kind::replied) {
    static_cast<void>(reply(text, "quick", routed.reply));
    return SlackMessageEnd::carried;
  }

  auto store = jobs::open_default();
  if (!store) {
    static_cast<void>(reply(
        text, "failure", "\xE2\x9C\x97 Couldn't open job store: " + store.error().code + " " + store.error().message));
    return SlackMessageEnd::carried;
  }
  jobs::Job job = jobs::job_new(text, routed.classification, jobs::JobOrigin::slack);
  job.chatId = channel;
  // Authorization is bound before the job is stored, because the runner gets only the job's id and
  // reads the source text and origin message id back from the stored job. A job that cannot be
  // bound is not created.
  if (auto bound = jobs::authorize_job_from_ingress(job, authority::RequestIngress::paired_slack, *binding->principal,
                                                    *binding->bindingGeneration, message_id, text);
      !bound) {
    static_cast<void>(reply(text, "failure",
                            "\xE2\x9C\x97 I verified this conversation, but could not bind its authorization to the "
                            "job: " +
                                bound.error().message));
    return SlackMessageEnd::carried;
  }
  // Creation has to come before the acknowledgement, which names the job's id.
  auto created = jobs::job_store_create(*store, std::move(job));
  if (!created) {
    static_cast<void>(reply(
        text, "failure", "\xE2\x9C\x97 Couldn't create job: " + created.error().code + " " + created.error().message));
    return SlackMessageEnd::carried;
  }
  const std::string ack = "\xE2\x96\xB6 working on it (job " + created->id + "). I'll reply when it's done.";
  // The runner starts only after the acknowledgement went out, and the history records the
  // exchange under the same condition.
  if (reply(text, "ack", ack)) {
    channels::channel_history_append(key, text, ack);
    spawn_slack_job_runner(std::string(token), channel, created->id, services);
    return SlackMessageEnd::carried;
  }
  // The owner was never told of the job, so it never runs.
  created->status = jobs::JobStatus::cancelled;
  // The result is ignored: even if the cancelled status is not saved, this path starts no runner
  // for the job.
  static_cast<void>(jobs::job_store_save(*store, *created));
  return SlackMessageEnd::carried;
}

Result<void> poll_slack_conversation(std::string_view token, const channels::SlackConfig& config,
                                     SlackPollerMemory& memory, const SlackPollerServices& services) {
  const std::string channel = config.ownerChannelId.value_or("");
  std::optional<std::string_view> oldest;
  // The view points into `config`, which the caller keeps alive through the fetch. Without a
  // stored position the history is asked for with no lower bound.
  if (config.lastTs) oldest = *config.lastTs;
  const auto messages = ZORVIK_TRY(fetch_slack_history(token, channel, oldest));
  std::optional<std::string> unsaved;
  for (const channels::SlackMessage& message : messages) {
    // A message read again because its read position was not saved is not handled again.
    SlackMessageEnd end = SlackMessageEnd::dropped;
    if (!message.ts || !memory.was_handled(channel, *message.ts)) {
      // Remembered before it is handled, so a message is not taken up a second time by this poller
      // even if its handling failed partway or its position could not be saved.
      if (message.ts) memory.remember_handled(channel, *message.ts);
      end = handle_slack_owner_message(token, config, message, services);
    }
    if (!message.ts) continue;
    // Take a page of 1 (stranger), 2 (owner) and 3 (bot). 1 is only noted, 2 is carried and saved
    // at once, which also covers 1, and 3 is noted and saved after the loop: two saves for three
    // messages. A message read again keeps the end "dropped", so its position is tried again by
    // this same path.
    unsaved = *message.ts;
    if (end == SlackMessageEnd::carried) {
      advance_slack_read_position(channel, *message.ts);
      unsaved.reset();
    }
  }
  if (unsaved) advance_slack_read_position(channel, *unsaved);
  return {};
}

}  // namespace zorvik::slack
