/*
 * Supplies the callbacks through which a channel runtime polls Slack. Each fetch loads the stored
 * config afresh: without an owner conversation it runs discovery, which looks for the pairing code
 * in direct messages and binds the sender; with one it reads the history and wraps each message in
 * a gate that admits only the owner. The config is changed through update_slack_config, whose
 * callbacks check the fresh copy again and return an error to leave it unsaved. Discovery memory
 * outlives a pass, so judged messages are not counted twice.
 */
#include "core/channels/slack_channel.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/authority/request_grant.h"
#include "core/channels/channel_reply.h"
#include "core/channels/channel_state.h"
#include "core/channels/pairing.h"
#include "core/channels/slack_connect.h"
#include "core/channels/telegram.h"
#include "core/foundation/audit.h"

namespace zorvik::channels {

namespace {

constexpr std::string_view kSlackPairedText =
    "\xE2\x9C\x93 Paired. You're now the authorized user for this bot. Bound to your Slack account ID \xE2\x80\x94 "
    "only "
    "your account can drive the agent; I never read group channels or anyone else's DMs. Send a message and I'll "
    "route it to your Quillmere agent on your computer.";
// The trailing space matters: count_wrong_slack_code appends the number of tries left straight
// after it.
constexpr std::string_view kSlackWrongCodeText =
    "\xE2\x9C\x97 That's not the current code. Codes expire after 10 minutes. Open Quillmere and ask your agent to "
    "call "
    "channels.list; if no code is outstanding, ask it to call channels.pair for Slack, then send the code here. ";
constexpr std::string_view kSlackTriesUsedText =
    "\xE2\x9C\x97 Still not the current code, and this conversation has used all its tries for it. Open Quillmere and "
    "ask your agent to call channels.pair for Slack, then send the fresh code here.";
constexpr std::string_view kSlackCodeRetiredText =
    "\xE2\x9C\x97 That code is wrong, and this code has been guessed at from enough different accounts that I've "
    "retired it. Open Quillmere Studio and ask your agent to call channels.pair for Slack, then send the fresh code "
    "here.";

// Internal outcomes of a discovery change: the code was replaced meanwhile, or nothing changed.
constexpr std::string_view kSlackCodeChanged = "slack_code_changed";
// Error codes that never leave this code: a callback returns one to cancel a save, and the caller
// tells it from a real failure by comparing the code.
constexpr std::string_view kSlackNothingToSave = "slack_nothing_to_save";

// The attempt counts belong to the code, so they go with it; left behind, they would count against
// senders trying the next code.
void clear_slack_code(SlackConfig& config) {
  config.pairingCode.reset();
  config.pairingCodeIssuedAt.reset();
  config.pairingAttempts.clear();
  config.pairingFailedAttempts = 0;
}

// The digits of a ts: its whole part without leading zeros and its fraction without trailing ones.
std::optional<std::pair<std::string_view, std::string_view>> slack_ts_parts(std::string_view ts) {
  // "001700.4500" gives {"1700", "45"} and "1700" gives {"1700", ""}. The views point into ts, so
  // the caller's string must outlive them.
  const auto dot = ts.find('.');
  std::string_view whole = ts.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : ts.substr(dot + 1);
  const auto digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  // An empty whole part is refused, and so is a dot with nothing after it: ".5" and "1700." are
  // both unreadable, as is any sign or letter.
  if (whole.empty() || !digits(whole) || !digits(fraction)) return std::nullopt;
  if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  return std::pair{whole, fraction};
}

// The later of two read positions; a position that does not read as a number loses.
std::optional<std::string> later_slack_ts(std::optional<std::string> a, const std::optional<std::string>& b) {
  // A lone position is returned without being checked. Of "1700" and "1700.5" the second wins, and
  // equal positions keep a.
  if (!b) return a;
  if (!a) return b;
  const auto greater = slack_ts_greater(*b, *a);
  // No answer means that at least one side is unreadable: a readable a is kept, otherwise b is
  // taken.
  if (!greater) return slack_ts_parts(*a) ? a : b;
  return *greater ? b : a;
}

// The change that would not move the read position; nothing is saved for it.
constexpr std::string_view kSlackPositionKept = "slack_position_kept";

// An optional id as the diagnostics write it: Some("<id>") or None.
std::string slack_optional_id(const std::optional<std::string>& id) {
  return id ? "Some(\"" + *id + "\")" : std::string("None");
}

Json slack_id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

// Moves the stored read position to `ts` when it is newer, while the conversation is still the
// paired one; a failed save is left for the next message or cycle.
void advance_slack_read_position(const std::string& channel, const std::string& ts) {
  // The comparison with "0" only tests that ts reads as a number, so an unreadable one can never
  // become the stored position.
  if (!slack_ts_greater(ts, "0").has_value()) return;
  static_cast<void>(update_slack_config([&](SlackConfig& config) -> Result<void> {
    // The config may have been paired anew since the message was fetched; a position from the old
    // conversation must not skip messages in the new one.
    if (config.ownerChannelId != channel) return fail(tool_error_new(kSlackPositionKept, "another conversation"));
    // Equal and older positions both give false and are not saved. An unreadable stored position
    // gives no answer, which is not false, so a readable ts replaces it.
    if (config.lastTs && slack_ts_greater(ts, *config.lastTs) == false)
      return fail(tool_error_new(kSlackPositionKept, "not newer"));
    config.lastTs = ts;
    return {};
  }));
}

// Reached only for the "auth" code. Clearing enabled makes later fetches and the configured check
// see the channel as off; the stored reason stays until on_start clears it. For token_revoked it
// reads "Slack rejected the token (token_revoked). Reconnect the workspace to issue a new one."
void switch_slack_off(const Error& error) {
  diagnostic_line("slack", "poller: auth error (" + error.message + "); stopping");
  const std::string reason =
      "Slack rejected the token (" + error.message + "). Reconnect the workspace to issue a new one.";
  static_cast<void>(update_slack_config([&](SlackConfig& config) -> Result<void> {
    config.enabled = false;
    config.disabledReason = reason;
    config.disabledAt = unix_now_secs();
    return {};
  }));
  foundation::AuditEvent event;
  event.kind = "slack.poller_self_disabled";
  event.severity = "warning";
  event.summary = "Slack poller switched itself off: " + reason;
  event.surface = "slack";
  static_cast<void>(foundation::append_audit_event(std::move(event)));
}

// The discovery step for one wrong or right code; `current` follows every save.
struct SlackDiscovery {
  // A view of the caller's token, so a run must not outlive the pass that made it.
  std::string_view token;
  SlackConfig current;
  // A reference, so positions and resets made during the run are still there on the next pass.
  SlackDiscoveryMemory& memory;
  SecretString key;
};

// The value next goes on to the following message; pass_ends stops the judging in every
// conversation, because the code is used, retired or replaced.
enum class SlackJudged { next, pass_ends };

// Binds the sender and the conversation in one save, so no reader sees an owner without a channel
// or a used code still outstanding.
Result<SlackJudged> pair_slack_owner(SlackDiscovery& run, const SlackIm& im, const SlackMessage& message,
                                     const std::string& sender) {
  const auto code = run.current.pairingCode;
  auto saved = update_slack_config([&](SlackConfig& config) -> Result<void> {
    // The match was made against an earlier copy. If the stored code has changed since, or someone
    // was paired meanwhile, this match no longer counts.
    if (config.pairingCode != code || config.ownerChannelId)
      return fail(tool_error_new(kSlackCodeChanged, "the code changed"));
    config.ownerUserId = sender;
    config.ownerChannelId = im.id;
    // A fresh value for each pairing; slack_channel_owner passes it on with the principal, so
    // pairing the same user again gives a distinguishable owner.
    config.bindingGeneration = random_hex(16);
    // Reading starts from the message that held the code, so the code itself is not handed on as
    // the owner's first message.
    config.lastTs = message.ts;
    clear_slack_code(config);
    return {};
  });
  if (!saved) {
    if (saved.error().code == kSlackCodeChanged) return SlackJudged::pass_ends;
    return fail(saved.error());
  }
  // Memory is dropped only once the save has succeeded; after a failed save the positions remain
  // for the next pass.
  run.memory.code.reset();
  run.memory.discovery_positions.clear();
  // The binding is already stored, so a confirmation that fails to send does not undo it.
  static_cast<void>(slack_send_text(run.token, im.id, kSlackPairedText));
  return SlackJudged::pass_ends;
}

Result<SlackJudged> count_wrong_slack_code(SlackDiscovery& run, const SlackIm& im, const std::string& sender,
                                           std::uint32_t wrong) {
  const auto code = run.current.pairingCode;
  PairingVerdict verdict;
  auto saved = update_slack_config([&](SlackConfig& config) -> Result<void> {
    if (config.pairingCode != code || config.ownerChannelId)
      return fail(tool_error_new(kSlackCodeChanged, "the code changed"));
    // Counting works on the freshly loaded attempts, not on run.current, so tries saved elsewhere
    // in the meantime are included. The verdict is set inside the callback and used only when the
    // save went through.
    verdict = record_pairing_attempt(config.pairingAttempts, config.pairingFailedAttempts, sender, wrong);
    if (verdict.kind == PairingVerdictKind::sender_already_locked)
      return fail(tool_error_new(kSlackNothingToSave, "nothing changed"));
    // The retired code and its counts vanish in the same save that records the last guess.
    if (verdict.kind == PairingVerdictKind::code_retired) clear_slack_code(config);
    return {};
  });
  if (!saved) {
    if (saved.error().code == kSlackCodeChanged) return SlackJudged::pass_ends;
    if (saved.error().code == kSlackNothingToSave) return SlackJudged::next;
    return fail(saved.error());
  }
  // Later messages of this pass are checked against these attempts; without the update, a sender
  // locked just now would be matched and answered again.
  run.current = std::move(*saved);
  std::string answer;
  switch (verdict.kind) {
    case PairingVerdictKind::counted:
      // With 3 tries left the answer ends in "3 more tries from this conversation."
      answer =
          std::string(kSlackWrongCodeText) + std::to_string(verdict.tries_left) + " more tries from this conversation.";
      break;
    case PairingVerdictKind::sender_locked:
      answer = kSlackTriesUsedText;
      break;
    // This is the branch for a retired code; an already locked sender has returned above without
    // an answer.
    default:
      answer = kSlackCodeRetiredText;
      break;
  }
  // The try is already saved, so it counts even when the answer cannot be sent.
  static_cast<void>(slack_send_text(run.token, im.id, answer));
  return verdict.kind == PairingVerdictKind::code_retired ? SlackJudged::pass_ends : SlackJudged::next;
}

// One message of a direct-message conversation while a code is outstanding. A sender out of
// tries is neither matched nor answered.
Result<SlackJudged> judge_slack_message(SlackDiscovery& run, const SlackIm& im, const SlackMessage& message) {
  // A subtype or bot_id marks something other than a plain message typed by a person, including
  // the bot's own replies, which must not count as guesses.
  if (message.subtype || message.bot_id) return SlackJudged::next;
  // A message that names no user is attributed to the other party of the direct conversation.
  const std::optional<std::string> sender = message.user ? message.user : im.user;
  if (!sender || !run.current.pairingCode) return SlackJudged::next;
  // Checked before the match, so even the right code does not pair a sender who has used up the
  // tries.
  if (pairing_sender_locked(run.current.pairingAttempts, *sender)) return SlackJudged::next;
  const auto match = match_sealed_pairing_code(message.text.value_or(""), *run.current.pairingCode, run.key);
  switch (match.kind) {
    case PairingMatchKind::matched:
      return pair_slack_owner(run, im, message, *sender);
    case PairingMatchKind::wrong:
      return count_wrong_slack_code(run, im, *sender, match.wrong);
    case PairingMatchKind::no_code:
      break;
  }
  return SlackJudged::next;
}

// The token of one fetch, wiped when the last message of the batch lets it go.
struct SlackBatchToken {
  std::string text;
  ~SlackBatchToken() { secure_wipe(text); }
};

// The owner gate of the paired conversation: the bot's own, empty and strangers' messages are
// dropped (a stranger's with its drop, for the runtime to write or count); the owner's is handed on.
ChannelGate slack_gate(const std::string& token, const SlackConfig& config, const SlackMessage& message) {
  // These are dropped without a record, since they are ordinary traffic and no stranger's attempt.
  // A text of white space alone counts as empty.
  if (message.type != "message" || message.subtype || message.bot_id || !message.text ||
      unicode::trim_white_space(*message.text).empty())
    return ChannelGate{};
  // Catches the bot's own posts that carry its user id but no bot_id.
  if (config.botUserId && message.user && *config.botUserId == *message.user) return ChannelGate{};
  const std::string channel = config.ownerChannelId.value_or("");
  // With no stored owner id, or no user on the message, nothing can be proved about the sender, so
  // the message is treated as a stranger's.
  if (!config.ownerUserId || !message.user || *config.ownerUserId != *message.user) {
    ChannelGate dropped;
    dropped.drop = ChannelDrop{message.user.value_or(""), "slack.dropped_non_owner_user",
                               "dropping message from non-owner user (from=" + slack_optional_id(message.user) +
                                   ", expected=" + slack_optional_id(config.ownerUserId) + ")",
                               "Dropped Slack message from non-owner user in owner DM channel",
                               Json{{"channel", channel},
                                    {"from_user", slack_id_or_null(message.user)},
                                    {"owner_user_id", slack_id_or_null(config.ownerUserId)}}};
    return dropped;
  }
  ChannelOwnerMessage owner;
  owner.address = ChannelAddress{channel, token};
  owner.conversation_key = "slack:" + channel;
  owner.message_id = message.ts.value_or("missing-ts");
  owner.text = *message.text;
  // The ids go in as hashes here, whereas the stranger's drop above carries them in plain form.
  owner.injection_details =
      Json{{"channel_sha256", sha256_hex_text(channel)}, {"from_user_sha256", sha256_hex_text(*message.user)}};
  return ChannelGate{ChannelGate::End::owner, std::move(owner)};
}

// The read position as the runtime carries it: the conversation and the ts.
std::string slack_cursor(const std::string& channel, const std::string& ts) { return channel + " " + ts; }

Result<ChannelBatch> slack_channel_fetch(SlackDiscoveryMemory& memory) {
  auto loaded = load_slack_config();
  // An unreadable config gives an empty batch with a wait and no error, so slack_channel_failed is
  // not involved.
  if (!loaded) return ChannelBatch{{}, kSlackUnloadableWait, false};
  const SlackConfig config = std::move(*loaded);
  // The team id is needed as well as the switch, because the bot token is looked up by it.
  if (!config.enabled || !config.teamId) return ChannelBatch{{}, {}, true};
  auto token = load_slack_bot_token(*config.teamId);
  if (!token) {
    diagnostic_line(
        "slack", "poller: token unavailable (" + token.error().code + " " + token.error().message + "); pausing 30s");
    return ChannelBatch{{}, kSlackNoTokenWait, false};
  }
  // Shared because the gates run after this function has returned and still need the token.
  auto held = std::make_shared<SlackBatchToken>();
  held->text = std::move(*token);
  if (!config.ownerChannelId) {
    // Discovery hands no messages to the runtime; it only changes the config, and the next fetch
    // finds the owner conversation there.
    ZORVIK_TRY(run_slack_discovery(held->text, config, memory));
    return ChannelBatch{{}, kSlackUnpairedWait, false};
  }
  const std::string channel = *config.ownerChannelId;
  std::optional<std::string_view> oldest;
  // A view into the local config, which stays alive through the fetch below.
  if (config.lastTs) oldest = *config.lastTs;
  auto messages = ZORVIK_TRY(fetch_slack_history(held->text, channel, oldest));
  ChannelBatch batch;
  batch.wait = kSlackPairedWait;
  // One copy serves all gates of the batch, so they judge by the config as it was at fetch time.
  auto snapshot = std::make_shared<const SlackConfig>(config);
  for (SlackMessage& message : messages) {
    ChannelMessage item;
    // The ts must be read before the gate below moves the message away. A message without one gets
    // neither id nor cursor, so it cannot move the read position.
    if (message.ts) {
      item.id = channel + "\n" + *message.ts;
      item.cursor = slack_cursor(channel, *message.ts);
    }
    item.gate = [held, snapshot, message = std::move(message)](ChannelDropLimiter&) -> Result<ChannelGate> {
      return slack_gate(held->text, *snapshot, message);
    };
    batch.messages.push_back(std::move(item));
  }
  return batch;
}

// Returns the wait before the next pass, or nothing once a rejected token has switched the channel
// off. An HTTP status by itself arrives as "upstream" and is retried.
std::optional<std::chrono::milliseconds> slack_channel_failed(const Error& error) {
  if (error.code == kSlackAuthCode) {
    switch_slack_off(error);
    return std::nullopt;
  }
  const auto wait = slack_failed_pass_wait(error);
  diagnostic_line(
      "slack", "poller: " + error.code + " " + error.message + "; retrying in " + std::to_string(wait.count()) + "s");
  return wait;
}

Result<std::optional<ChannelOwner>> slack_channel_owner() {
  auto binding = authority::slack_owner_binding();
  // A binding that cannot be read and one that is incomplete both mean no owner, not an error.
  if (!binding || !binding->principal || !binding->bindingGeneration) return std::optional<ChannelOwner>{};
  return ChannelOwner{*binding->principal, *binding->bindingGeneration};
}

}  // namespace

ChannelSpec slack_channel_spec(std::shared_ptr<SlackDiscoveryMemory> memory) {
  // The fetch and on_start callbacks share this object, so it has to exist before they capture it.
  if (!memory) memory = std::make_shared<SlackDiscoveryMemory>();
  ChannelSpec spec;
  spec.name = "slack";
  spec.scan_source = "slack_inbound";
  spec.injection_kind = "slack.dropped_injection";
  spec.drop_summary_kind = "slack.dropped_summary";
  spec.injection_summary = "Dropped Slack message flagged as prompt-injection";
  spec.ingress = authority::RequestIngress::paired_slack;
  spec.handled_kept = kSlackHandledMemory;
  spec.texts.job_failures = true;
  spec.texts.place = "conversation";
  spec.texts.service = "Slack";
  spec.configured = []() -> Result<bool> {
    const auto config = ZORVIK_TRY(load_slack_config());
    return config.enabled && config.teamId.has_value();
  };
  // Resets the object in place, so the fetch callback sees the cleared memory too. Of the stored
  // config it drops only the old reason and time; enabled stays as it is, and nothing is written
  // when there is no reason.
  spec.on_start = [memory] {
    *memory = SlackDiscoveryMemory{};
    static_cast<void>(update_slack_config([](SlackConfig& config) -> Result<void> {
      if (!config.disabledReason) return fail(tool_error_new(kSlackNothingToSave, "nothing changed"));
      config.disabledReason.reset();
      config.disabledAt.reset();
      return {};
    }));
  };
  spec.fetch = [memory](std::stop_token) { return slack_channel_fetch(*memory); };
  spec.failed = slack_channel_failed;
  spec.save_cursor = [](const std::string& cursor) {
    // Undoes slack_cursor by splitting at the first space: "D1 1700.5" gives conversation "D1" and
    // ts "1700.5". A cursor without a space is ignored.
    const auto space = cursor.find(' ');
    if (space != std::string::npos) advance_slack_read_position(cursor.substr(0, space), cursor.substr(space + 1));
  };
  spec.owner = slack_channel_owner;
  spec.reply = [](const ChannelAddress& address, std::string_view origin, std::string_view inbound,
                  std::string_view stage, std::string_view text) {
    return deliver_slack_owner_reply(address.credential, address.conversation_id, origin, inbound, stage, text);
  };
  return spec;
}

// Compares as text, since turning a ts into a floating-point number could lose its last digits. No
// answer means that either side is unreadable, which callers must not take for false.
std::optional<bool> slack_ts_greater(std::string_view a, std::string_view b) {
  const auto left = slack_ts_parts(a);
  const auto right = slack_ts_parts(b);
  if (!left || !right) return std::nullopt;
  // Without leading zeros the longer whole part is the larger: "1000" beats "999", though a plain
  // text comparison would say the opposite.
  if (left->first.size() != right->first.size()) return left->first.size() > right->first.size();
  if (left->first != right->first) return left->first > right->first;
  return left->second > right->second;  // digit strings without trailing zeros compare as fractions
}

// Returns at most one batch, oldest message first; an ok false answer becomes an error whose code
// slack_channel_failed acts on.
Result<std::vector<SlackMessage>> fetch_slack_history(std::string_view token, std::string_view channel_id,
                                                      std::optional<std::string_view> oldest) {
  std::string query = "channel=" + std::string(channel_id) + "&limit=" + std::to_string(kSlackMessagesPerBatch);
  if (oldest) query.append("&oldest=").append(*oldest);
  const std::string body = ZORVIK_TRY(slack_web_api_request(token, "conversations.history", query));
  auto history = read_slack_history(body);
  if (!history) return fail(tool_error_parse("conversations.history parse: " + history.error().message));
  if (!history->ok) return fail(map_slack_error(history->error.value_or("conversations.history failed")));
  // Slack lists the newest message first. Turned round, guesses are counted in the order they were
  // sent and the read position moves forward through the batch.
  std::ranges::reverse(history->messages);
  return std::move(history->messages);
}

Result<void> run_slack_discovery(std::string_view token, const SlackConfig& config, SlackDiscoveryMemory& memory) {
  if (config.pairingCodeIssuedAt) {
    if (!config.pairingCode) return {};
    const std::uint64_t now = unix_now_secs();
    const std::uint64_t issued = *config.pairingCodeIssuedAt;
    // A clock behind the issue time counts as age 0; the unsigned subtraction would otherwise wrap
    // to a huge age and expire the code. Issued at 1000 and read at 990, the code stays valid.
    if ((now > issued ? now - issued : 0) > kPairingCodeLifetimeSecs) {
      memory.code.reset();
      memory.discovery_positions.clear();
      auto cleared = update_slack_config([&](SlackConfig& fresh) -> Result<void> {
        // Both the code and its issue time must still match, so a code issued in the meantime is
        // not cleared in place of the expired one.
        if (fresh.pairingCode != config.pairingCode || fresh.pairingCodeIssuedAt != config.pairingCodeIssuedAt)
          return fail(tool_error_new(kSlackCodeChanged, "the code changed"));
        clear_slack_code(fresh);
        return {};
      });
      // A replaced code is no failure: the next pass picks up the new one.
      if (!cleared && cleared.error().code != kSlackCodeChanged) return fail(cleared.error());
      return {};
    }
  }
  if (!config.pairingCode) return {};
  // Positions belong to one code: a new code starts them again from its own issue time.
  const std::pair<std::string, std::uint64_t> code{*config.pairingCode, config.pairingCodeIssuedAt.value_or(0)};
  if (memory.code != code) {
    memory.code = code;
    memory.discovery_positions.clear();
  }
  SlackDiscovery run{token, config, memory, ZORVIK_TRY(pairing_seal_key())};
  const std::string listed = ZORVIK_TRY(slack_web_api_request(token, "conversations.list", "types=im&limit=200"));
  auto list = read_slack_conversations_list(listed);
  if (!list) return fail(tool_error_parse("conversations.list parse: " + list.error().message));
  if (!list->ok) return fail(map_slack_error(list->error.value_or("conversations.list failed")));
  for (const SlackIm& im : list->channels) {
    // Only messages newer than the code and than what this conversation already had judged.
    std::optional<std::string> oldest = config.lastTs;
    // With a read position of "1700.5" and a code issued at 1800, reading starts at "1800", so
    // messages from before the code are not taken for guesses.
    if (config.pairingCodeIssuedAt) oldest = later_slack_ts(oldest, std::to_string(*config.pairingCodeIssuedAt));
    if (auto seen = memory.discovery_positions.find(im.id); seen != memory.discovery_positions.end())
      oldest = later_slack_ts(oldest, seen->second);
    auto messages = ZORVIK_TRY(fetch_slack_history(token, im.id, oldest));
    for (const SlackMessage& message : messages) {
      const SlackJudged judged = ZORVIK_TRY(judge_slack_message(run, im, message));
      if (judged == SlackJudged::pass_ends) return {};
      // Recorded only after judging, so a message whose save failed is judged again on the next
      // pass, while one already counted is not. An unreadable ts is left out, because it could not
      // serve as a starting point.
      if (message.ts && slack_ts_parts(*message.ts)) {
        std::string& position = memory.discovery_positions[im.id];
        position =
            later_slack_ts(position.empty() ? std::nullopt : std::optional(position), message.ts).value_or(*message.ts);
      }
    }
  }
  return {};
}

// Chooses the base wait by code, then lets the detail set by slack_api_call for a 429 lengthen it.
// Such an error has the code "upstream", so it starts from kSlackFailedWait.
std::chrono::seconds slack_failed_pass_wait(const Error& error) {
  std::chrono::seconds wait = error.code == kSlackRateLimitedCode ? kSlackRateLimitedWait : kSlackFailedWait;
  if (error.details && error.details->is_object()) {
    const auto asked = error.details->find(kRetryAfterDetail);
    // The smaller of the request and 300 is taken first, then the larger of that and the base: a
    // request for 900 counts as 300, and a short one never cuts the base wait.
    if (asked != error.details->end() && asked->is_number_unsigned())
      wait = std::max(wait, std::chrono::seconds(std::min(asked->get<std::uint64_t>(), kSlackMaxRetryAfterSecs)));
  }
  return wait;
}

}  // namespace zorvik::channels
