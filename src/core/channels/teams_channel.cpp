/*
 * Turns the self-chat's message list into batches of gated notes for the channel runtime, through
 * the functions that teams_channel_spec sets in one ChannelSpec. A fetch loads the configuration,
 * lists the chat, waits for the open sends, loads the configuration again and hands on the
 * selected notes oldest first. Each note's gate later sorts it into own, owner or stranger against
 * that snapshot. The state shared with the sender is the configuration file and this process's
 * memory of its posts; list, wait, reload is the order that lets an own post be known by its id.
 */
#include "core/channels/teams_channel.h"

#include <algorithm>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/authority/request_grant.h"
#include "core/channels/channel_reply.h"
#include "core/channels/html_text.h"
#include "core/foundation/audit.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/tokens.h"

namespace zorvik::channels {

namespace {

// Puts the record's name before the reader's message, so that a failed page tells which nested
// object held the bad member.
Result<std::optional<std::string>> teams_optional_text(const Json& object, std::string_view key,
                                                       std::string_view record) {
  auto read = json_field::optional_string(object, key);
  if (!read) return fail(tool_error_parse("struct " + std::string(record) + ": " + read.error().message));
  return std::move(*read);
}

// The object under `key`, when present and not null; a member of another type names `record`.
Result<const Json*> teams_optional_object(const Json& object, std::string_view key, std::string_view record) {
  const auto found = object.find(key);
  // Absent and null both succeed with a null pointer, so the callers skip the nested reads and the
  // optional fields stay empty.
  if (found == object.end() || found->is_null()) return static_cast<const Json*>(nullptr);
  if (!found->is_object())
    return fail(
        tool_error_parse("invalid type for field `" + std::string(key) + "`: expected struct " + std::string(record)));
  // The pointer leads into `object` itself and is valid only while the caller's Json lives
  // unchanged.
  return &*found;
}

Result<GraphChatMessage> graph_chat_message_from_json(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("invalid type: expected struct GraphChatMessage"));
  GraphChatMessage message;
  auto id = json_field::string(value, "id");
  if (!id) return fail(tool_error_parse("struct GraphChatMessage: " + id.error().message));
  message.id = std::move(*id);
  message.messageType = ZORVIK_TRY(teams_optional_text(value, "messageType", "GraphChatMessage"));
  message.createdDateTime = ZORVIK_TRY(teams_optional_text(value, "createdDateTime", "GraphChatMessage"));
  // A message without `from` or `from.user` still parses, with no senderId; such a note can never
  // match the owner's id later.
  if (const Json* from = ZORVIK_TRY(teams_optional_object(value, "from", "GraphMessageFrom")))
    if (const Json* user = ZORVIK_TRY(teams_optional_object(*from, "user", "GraphMessageUser")))
      message.senderId = ZORVIK_TRY(teams_optional_text(*user, "id", "GraphMessageUser"));
  if (const Json* body = ZORVIK_TRY(teams_optional_object(value, "body", "GraphMessageBody"))) {
    message.contentType = ZORVIK_TRY(teams_optional_text(*body, "contentType", "GraphMessageBody"));
    message.content = ZORVIK_TRY(teams_optional_text(*body, "content", "GraphMessageBody"));
  }
  return message;
}

// The read position moves on before an owner's message is handled, so a handling that fails is
// not read again; past the bot's own notes and the strangers' it moves once at the end of the
// page. An unreadable file is left as it is.
void advance_teams_last_seen(const std::string& created) {
  auto saved = update_teams_config([&](TeamsConfig& config) -> Result<void> {
    // Compared with the position stored now, under the configuration's lock, so it only moves
    // forward: with 10:00:07 stored, a call with 10:00:05 changes nothing.
    if (graph_time_is_newer(created, config.lastSeen)) config.lastSeen = created;
    return {};
  });
  static_cast<void>(saved);
}

// The Microsoft account is gone: the channel is switched off and unbound, as teams_disable does.
void switch_teams_off() {
  auto saved = update_teams_config([](TeamsConfig& config) -> Result<void> {
    // Must come before the reset of selfChatId: without an id this call does nothing, and the
    // chat's history would stay.
    forget_teams_history(config.selfChatId);
    config.enabled = false;
    config.selfChatId.reset();
    config.ownerUserId.reset();
    config.bindingGeneration.reset();
    return {};
  });
  static_cast<void>(saved);
}

// The gate of one selected note, judged against the configuration as it stood after the list.
ChannelGate teams_gate(const GraphChatMessage& message, const std::string& text, const TeamsConfig& snapshot) {
  // The sender is judged once, when the gate runs, because the check for an unanswered post uses
  // up its entry. `*snapshot.selfChatId` needs no check below: the fetch passes on either the
  // first load, tested for an id, or a reload whose id equals the listed chat's.
  const TeamsSender sender = classify_teams_message(message, text, snapshot);
  if (sender == TeamsSender::own) return ChannelGate{};
  if (sender == TeamsSender::stranger) {
    ChannelGate dropped;
    dropped.drop =
        ChannelDrop{message.senderId.value_or(""), "teams.dropped_non_owner_user",
                    "dropping message from non-owner user in self-chat (from=" +
                        (message.senderId ? "Some(\"" + *message.senderId + "\")" : std::string("None")) + ")",
                    "Dropped Teams message from non-owner user in self-chat",
                    Json{{"chat_id", *snapshot.selfChatId}, {"message_id", message.id}}};
    return dropped;
  }
  ChannelOwnerMessage owner;
  owner.address = ChannelAddress{*snapshot.selfChatId, {}};
  // The same key that forget_teams_history clears; were the two to differ, unbinding would leave
  // the conversation behind.
  owner.conversation_key = "teams:" + *snapshot.selfChatId;
  owner.message_id = message.id;
  owner.text = text;
  owner.injection_details = Json{{"chat_id_sha256", sha256_hex_text(*snapshot.selfChatId)}};
  return ChannelGate{ChannelGate::End::owner, std::move(owner)};
}

Result<ChannelBatch> teams_channel_fetch(std::chrono::milliseconds interval, std::stop_token stop) {
  auto loaded = load_teams_config();
  // A file that does not load does not end the poller: the batch is empty and the next try comes
  // after the interval.
  if (!loaded) return ChannelBatch{{}, interval, false};
  if (!loaded->enabled || !loaded->selfChatId) return ChannelBatch{{}, {}, true};
  const std::string chat = *loaded->selfChatId;
  auto body = microsoft::graph_get_json("/chats/" + chat + "/messages?$top=" + std::to_string(kTeamsMessagesPerBatch));
  // Tested before the general failure, since only a missing account unbinds the channel; every
  // other error goes back as a failure, for which the row supplies teams_channel_failed.
  if (!body && body.error().code == microsoft::kNotConnectedCode) {
    diagnostic_line("teams", "poller: Microsoft disconnected; disabling");
    switch_teams_off();
    return ChannelBatch{{}, {}, true};
  }
  if (!body) return fail(body.error());
  auto page = parse_graph_chat_messages(*body);
  if (!page) return fail(tool_error_with_message("upstream", "messages parse: " + page.error().message));
  // A post of this system that the list already holds may still wait for Graph's answer: its id
  // is in the ledger once the sends open now have ended.
  wait_for_open_teams_sends(kTeamsSendWaitLimit, stop);
  // One snapshot serves the gates of the whole page; each gate shares ownership, so it outlives
  // this call.
  auto snapshot = std::make_shared<TeamsConfig>(std::move(*loaded));
  // When this second load fails, the first one stands: its ledger may lack the newest ids, and
  // is_own_teams_post still knows those posted by this process.
  if (auto fresh = load_teams_config()) {
    // A switch-off or a new binding meanwhile: this page is no longer this chat's to handle.
    if (!fresh->enabled || fresh->selfChatId != chat) return ChannelBatch{{}, interval, false};
    *snapshot = std::move(*fresh);
  }
  ChannelBatch batch;
  batch.wait = interval;
  // The order matters for the read position: it moves on before an owner's note is handled, so
  // taking 10:00:07 before 10:00:05 would put the older note behind it.
  std::reverse(page->begin(), page->end());  // Graph lists the newest first
  for (GraphChatMessage& message : *page) {
    std::string text = teams_message_text(message);
    if (!teams_message_selected(message, text, snapshot->lastSeen)) continue;
    ChannelMessage item;
    item.id = message.id;
    // Safe to dereference: a note without createdDateTime counts as blank, is never newer, and so
    // was not selected.
    item.cursor = *message.createdDateTime;
    // The message and its text are moved into the gate, so the id and the cursor have to be copied
    // out before this.
    item.gate = [snapshot, message = std::move(message), text = std::move(text)](
                    ChannelDropLimiter&) -> Result<ChannelGate> { return teams_gate(message, text, *snapshot); };
    batch.messages.push_back(std::move(item));
  }
  return batch;
}

std::optional<std::chrono::milliseconds> teams_channel_failed(const Error& error, std::chrono::milliseconds interval) {
  diagnostic_line("teams", "poller: " + error.code + " " + error.message + "; backing off");
  return teams_backoff_wait(error, interval);
}

Result<std::optional<ChannelOwner>> teams_channel_owner() {
  auto binding = authority::teams_owner_binding();
  // A failed lookup, a missing principal or a missing generation all give no owner, not an error.
  if (!binding || !binding->principal || !binding->bindingGeneration) return std::optional<ChannelOwner>{};
  return ChannelOwner{*binding->principal, *binding->bindingGeneration};
}

std::string teams_status_text(std::size_t active_jobs) {
  return "\xE2\x96\xB6 Active jobs: " + std::to_string(active_jobs) + "\nBot: connected\nLoop: running";
}

std::string teams_ack_text(std::string_view job_id) {
  return "\xE2\x96\xB6 working on it (job " + std::string(job_id) + "). I'll reply here when it's done.";
}

}  // namespace

ChannelSpec teams_channel_spec(std::chrono::milliseconds interval) {
  ChannelSpec spec;
  spec.name = "teams";
  spec.scan_source = "teams_inbound";
  spec.injection_kind = "teams.dropped_injection";
  spec.drop_summary_kind = "teams.dropped_summary";
  spec.injection_summary = "Dropped Teams message flagged as prompt-injection";
  spec.ingress = authority::RequestIngress::paired_teams;
  spec.handled_kept = kTeamsHandledMemory;
  spec.save_before_answer = true;
  spec.texts.help = kTeamsHelpText;
  spec.texts.status = teams_status_text;
  spec.texts.ack = teams_ack_text;
  spec.texts.service = "Teams";
  spec.configured = []() -> Result<bool> {
    // A file that does not load is passed on as an error, distinct from a channel that is not set
    // up.
    const auto config = ZORVIK_TRY(load_teams_config());
    return config.enabled && config.selfChatId && config.ownerUserId;
  };
  spec.fetch = [interval](std::stop_token stop) { return teams_channel_fetch(interval, stop); };
  spec.failed = [interval](const Error& error) { return teams_channel_failed(error, interval); };
  spec.save_cursor = advance_teams_last_seen;
  spec.owner = teams_channel_owner;
  spec.reply = [](const ChannelAddress& address, std::string_view origin, std::string_view inbound,
                  std::string_view stage, std::string_view text) {
    return deliver_teams_owner_reply(TeamsReplyRequest{address.conversation_id, std::string(origin),
                                                       std::string(inbound), std::string(stage), std::string(text)});
  };
  return spec;
}

Result<std::vector<GraphChatMessage>> parse_graph_chat_messages(std::string_view body) {
  std::vector<GraphChatMessage> messages;
  const std::vector<Json> items = ZORVIK_TRY(graph_list_items(body, "GraphChatMessageList"));
  for (const Json& item : items) messages.push_back(ZORVIK_TRY(graph_chat_message_from_json(item)));
  return messages;
}

std::string normalize_graph_time(std::string_view text) {
  std::string_view t = unicode::trim_white_space(text);
  while (t.ends_with('Z')) t.remove_suffix(1);
  // Without a dot, `head` is the whole text and the fraction is empty: "2025-03-01T10:00:05Z"
  // becomes "2025-03-01T10:00:05.0000000". The fixed width is what lets graph_time_is_newer
  // compare the texts bytewise.
  const std::size_t dot = t.find('.');
  const std::string_view head = t.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  // At most 7 characters of the fraction; a character is a scalar, so a cut never splits one.
  fraction = unicode::take_scalars(fraction, 7);
  std::string out(head);
  out += '.';
  out += fraction;
  // A fraction of "12" gets 7 - 2 = 5 zeros; the min keeps the unsigned subtraction from wrapping.
  out.append(7 - std::min<std::size_t>(7, unicode::count_scalars(fraction)), '0');
  return out;
}

bool graph_time_is_newer(std::string_view created, const std::optional<std::string>& last_seen) {
  if (unicode::trim_white_space(created).empty()) return false;
  if (!last_seen || unicode::trim_white_space(*last_seen).empty()) return true;
  // Strictly greater, so the note that set the position is not selected again: ".1Z" and ".10Z"
  // normalize alike and neither is newer.
  return normalize_graph_time(created) > normalize_graph_time(*last_seen);
}

std::string teams_message_text(const GraphChatMessage& message) {
  const std::string content = message.content.value_or("");
  if (message.contentType && is_html_content_type(*message.contentType)) return html_to_text(content);
  return std::string(unicode::trim_white_space(content));
}

bool teams_message_selected(const GraphChatMessage& message, std::string_view text,
                            const std::optional<std::string>& last_seen) {
  // An absent messageType compares unequal to "message", so such a note is left out too.
  if (message.messageType != "message") return false;
  if (unicode::trim_white_space(text).empty()) return false;
  return graph_time_is_newer(message.createdDateTime.value_or(""), last_seen);
}

TeamsSender classify_teams_message(const GraphChatMessage& message, std::string_view text,
                                   const TeamsConfig& snapshot) {
  // The own checks must precede the owner's: the system posts with the owner's account, so its
  // posts can carry the owner's user id and would be taken in as new notes.
  if (std::find(snapshot.sentLedger.begin(), snapshot.sentLedger.end(), message.id) != snapshot.sentLedger.end())
    return TeamsSender::own;
  if (is_own_teams_post(message.id)) return TeamsSender::own;
  if (starts_with_own_marker(text)) return TeamsSender::own;
  // Last of the own checks because a match forgets the entry; a post already known by id or marker
  // must not use it up.
  if (take_unanswered_teams_post(text)) return TeamsSender::own;
  // Both ids must be present, since two absent optionals would compare equal and make an unknown
  // sender the owner.
  if (snapshot.ownerUserId && message.senderId && *snapshot.ownerUserId == *message.senderId) return TeamsSender::owner;
  return TeamsSender::stranger;
}

std::chrono::milliseconds teams_backoff_wait(const Error& error, std::chrono::milliseconds interval) {
  std::chrono::milliseconds wait = interval;
  if (error.details && error.details->is_object()) {
    const auto after = error.details->find("retryAfterSeconds");
    if (after != error.details->end() && after->is_number_unsigned()) {
      // Capped before the conversion to milliseconds, so a huge value cannot overflow. With an
      // interval of 10 s, 5 leaves 10 s and 30 gives 30 s, if the cap allows it; a negative or
      // fractional number is ignored.
      const std::uint64_t seconds = std::min(after->get<std::uint64_t>(), microsoft::kMaxRetryAfterSeconds);
      wait = std::max(wait, std::chrono::milliseconds(std::chrono::seconds(seconds)));
    }
  }
  return wait;
}

}  // namespace zorvik::channels
