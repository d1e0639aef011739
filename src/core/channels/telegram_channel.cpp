/*
 * Long-polls Telegram for updates, turns each one into a message with a deferred check, and lets
 * only the paired owner's text through to the channel runtime. `telegram_channel_spec` hands the
 * runtime its callbacks: fetch reads the configuration and token and polls, the gate closure of
 * each message judges it when the runtime calls it, and a failed poll is turned into a wait. The
 * configuration file is the state these steps share. Changes go through `update_telegram_config`,
 * whose callback re-checks the freshly read copy where a decision may have aged, and returns an
 * error to abandon the save. `TelegramChannelState` adds only what must last between polls in
 * memory.
 */
#include "core/channels/telegram_channel.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/authority/request_grant.h"
#include "core/channels/channel_reply.h"
#include "core/channels/pairing.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_connect.h"
#include "core/foundation/outbound_lease.h"

namespace zorvik::channels {

namespace {

// A change that found the configuration no longer as the message was judged against: nothing is
// saved and the message ends quietly.
constexpr std::string_view kTelegramStaleConfigCode = "telegram_config_moved";

Error telegram_inbound_stale() { return make_telegram_error(kTelegramStaleConfigCode, "configuration moved"); }

Json telegram_inbound_sender_json(const TgMessage& message) {
  return message.from ? Json(message.from->id) : Json(nullptr);
}

// A stranger's message dropped, counted in its chat's window.
ChannelGate telegram_inbound_drop(const TgMessage& message, std::string_view kind, std::string line,
                                  std::string summary, Json details) {
  ChannelGate gate;
  gate.drop = ChannelDrop{std::to_string(message.chat.id), std::string(kind), std::move(line), std::move(summary),
                          std::move(details)};
  return gate;
}

// A pairing reply to a chat that is not (yet) the owner's: a plain send whose failure is ignored.
void telegram_inbound_send(std::string_view token, std::int64_t chat_id, std::string_view text) {
  static_cast<void>(telegram_send_text(token, chat_id, text));
}

// The wrong-try counts belong to one code, so they go together with it. An empty `pairingCode`
// also makes any change still judged against the old code end as stale in
// `telegram_inbound_update_pairing`.
void telegram_inbound_clear_code(TelegramConfig& config) {
  config.pairingCode.reset();
  config.pairingCodeIssuedAt.reset();
  config.pairingFailedAttempts = 0;
  config.pairingAttempts.clear();
}

// Applies the change only while the file still holds the code the message was judged against
// and no owner is bound; otherwise nothing is saved.
Result<void> telegram_inbound_update_pairing(const std::string& judged_code,
                                             const std::function<Result<void>(TelegramConfig&)>& change) {
  auto saved = update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
    // `pairingCode` is optional, and an empty one differs from every string, so a code that was
    // retired meanwhile counts as moved just like one that was replaced.
    if (fresh.ownerChatId || fresh.pairingCode != judged_code) return fail(telegram_inbound_stale());
    return change(fresh);
  });
  if (!saved) return fail(saved.error());
  return {};
}

bool telegram_inbound_is_stale(const Error& error) { return error.code == kTelegramStaleConfigCode; }

// Takes a message through expiry, missing code, locked sender and matching, in that order. Success
// means only that the message needs nothing more, whether it paired, was answered or was ignored;
// an error is a real failure such as an unreadable key or a save that did not work. `config` is
// taken by value because the expiry step may replace it with a newer copy.
Result<void> telegram_inbound_pairing(std::string_view token, const TgMessage& message, std::string_view text,
                                      TelegramConfig config, ChannelDropLimiter& limiter) {
  const std::int64_t chat = message.chat.id;
  const std::string sender = std::to_string(chat);
  // P1: a code past its lifetime is retired.
  if (config.pairingCode) {
    const std::uint64_t now = unix_now_secs();
    // A code without an issue time counts as issued at 0, so its age is the whole Unix time and it
    // is retired at once. An issue time ahead of the clock gives age 0, because the unsigned
    // subtraction would otherwise wrap: issued 1000 and now 990 would become a huge age. A code
    // exactly as old as the lifetime is still accepted.
    const std::uint64_t issued = config.pairingCodeIssuedAt.value_or(0);
    const std::uint64_t age = now > issued ? now - issued : 0;
    if (age > kPairingCodeLifetimeSecs) {
      const std::string judged = *config.pairingCode;
      auto cleared = update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
        // If another code was stored meanwhile, it is left alone and the update still succeeds,
        // unlike the stale error used elsewhere. That way the caller gets the current
        // configuration back and can judge the message against the new code.
        if (fresh.pairingCode != judged) return {};
        telegram_inbound_clear_code(fresh);
        return {};
      });
      if (!cleared) return fail(cleared.error());
      // From here the message is judged against the configuration as it now stands: a retired code
      // leads to the hint below, a replacement code is matched, and an owner bound meanwhile ends
      // the exchange without a reply.
      config = std::move(*cleared);
      if (config.ownerChatId) return {};
    }
  }
  // P2: nothing to pair with.
  if (!config.pairingCode) {
    if (limiter.admit(sender, "pairing_hint").write) telegram_inbound_send(token, chat, kTelegramNoCodeText);
    return {};
  }
  // A sender that used its wrong codes is neither answered nor matched.
  if (pairing_sender_locked(config.pairingAttempts, sender)) return {};

  // The code is stored sealed, so matching needs the key. The stored string itself, not the code
  // the user typed, is kept as the mark that later changes compare with, to tell whether the file
  // still holds the same code.
  const std::string judged = *config.pairingCode;
  const SecretString key = ZORVIK_TRY(pairing_seal_key());
  const PairingMatch match = match_sealed_pairing_code(text, judged, key);
  switch (match.kind) {
    // A text in which no code was found is not a wrong try: it changes nothing in the
    // configuration and gets at most the greeting.
    case PairingMatchKind::no_code:
      if (limiter.admit(sender, "pairing_greeting").write) telegram_inbound_send(token, chat, kTelegramGreetingText);
      return {};
    case PairingMatchKind::wrong: {
      PairingVerdict verdict;
      auto counted = telegram_inbound_update_pairing(judged, [&](TelegramConfig& fresh) -> Result<void> {
        // The try is counted on the fresh copy under the update, so a count made by another change
        // since this message was loaded is not lost. `verdict` is carried out by reference, and
        // the reply is chosen only after the save succeeded, so the sender is never told of a try
        // that was not recorded.
        verdict = record_pairing_attempt(fresh.pairingAttempts, fresh.pairingFailedAttempts, sender, match.wrong);
        if (verdict.kind == PairingVerdictKind::sender_already_locked) return fail(telegram_inbound_stale());
        // Retiring the code in the same save that counts the last try leaves no moment at which
        // the used-up code could still be matched.
        if (verdict.kind == PairingVerdictKind::code_retired) telegram_inbound_clear_code(fresh);
        return {};
      });
      if (!counted) return telegram_inbound_is_stale(counted.error()) ? Result<void>{} : fail(counted.error());
      switch (verdict.kind) {
        case PairingVerdictKind::code_retired:
          telegram_inbound_send(token, chat, kTelegramCodeRetiredText);
          break;
        case PairingVerdictKind::sender_locked:
          telegram_inbound_send(token, chat, kTelegramTriesUsedText);
          break;
        case PairingVerdictKind::counted:
          telegram_inbound_send(token, chat, telegram_wrong_code_text(verdict.tries_left));
          break;
        // Not reached in practice: for this verdict the change above fails as stale, and the
        // function has already returned. The case keeps the switch complete.
        case PairingVerdictKind::sender_already_locked:
          break;
      }
      return {};
    }
    case PairingMatchKind::matched:
      break;
  }
  // Without a sender only the chat is bound now; `telegram_gate` pins the account at the first
  // later message that carries one.
  const std::optional<std::uint64_t> user =
      message.from ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(message.from->id)) : std::nullopt;
  // Owner, new generation and removal of the code are one save. If two chats send the right code
  // at nearly the same time, the second finds `ownerChatId` set and ends as stale, so a code binds
  // one owner at most.
  auto bound = telegram_inbound_update_pairing(judged, [&](TelegramConfig& fresh) -> Result<void> {
    fresh.ownerChatId = chat;
    fresh.ownerUserId = user;
    fresh.bindingGeneration = random_hex(16);
    telegram_inbound_clear_code(fresh);
    return {};
  });
  if (!bound) return telegram_inbound_is_stale(bound.error()) ? Result<void>{} : fail(bound.error());
  // The binding is already saved here, so a confirmation that cannot be delivered does not undo
  // it.
  telegram_inbound_send(token, chat, telegram_paired_text(user.has_value()));
  return {};
}

void telegram_poller_log(const std::string& text) { diagnostic_line("telegram", text); }

std::string telegram_poller_kind_text(const Error& error) { return error.code + " " + error.message; }

void telegram_poller_audit(std::string kind, std::string summary, std::optional<Json> details) {
  record_telegram_audit_event(std::move(kind), "warning", std::move(summary), std::move(details));
}

// One getUpdates under a lease of its own: the updates, or the failure the cycle waits after.
Result<std::vector<TgUpdate>> telegram_poller_fetch(const std::string& token, std::int64_t offset,
                                                    std::stop_token stop) {
  auto lease = foundation::take_outbound_lease();
  // Lease failures are converted to Telegram errors so that `telegram_poller_failure` can choose
  // its wait by the same set of codes, whatever the source of the failure.
  if (!lease) return fail(telegram_error_from_tool_error(lease.error()));
  auto body = telegram_get_updates(token, offset, kTelegramLongPollSecs, *lease, stop);
  if (!body) return fail(body.error());
  auto read = read_tg_get_updates_result(*body);
  if (!read)
    return fail(make_telegram_error("parse", "getUpdates parse: " + read.error().message +
                                                 "; raw=" + std::string(unicode::take_scalars(*body, 200))));
  // An answer can arrive with a success status and still say `ok` false. It is sorted into the
  // same kinds as a failed call, and its `retry_after` is put in the details, where the rate-limit
  // wait looks for it.
  if (!read->ok) {
    Error error = telegram_error_kind(read->error_code, read->description.value_or("getUpdates failed"));
    if (read->retry_after) error.details = Json{{kRetryAfterDetail, *read->retry_after}};
    return fail(std::move(error));
  }
  // The lease may have ended during the long poll. Its updates are then discarded rather than
  // handed on; nothing is lost, since the saved offset has not moved and Telegram offers them
  // again at the next poll.
  if (auto held = foundation::check_outbound_lease(*lease); !held)
    return fail(telegram_error_from_tool_error(held.error()));
  return std::move(read->result);
}

// A change that finds nothing to do: nothing is saved.
Error telegram_poller_unchanged() { return make_telegram_error("unchanged", "nothing to change"); }

void telegram_poller_clear_competing_reader(TelegramChannelState& poller, const TelegramConfig& loaded) {
  // The mark can stand in memory from this run or in the file from an earlier one. Checking both
  // also covers a clearing that failed: the memory flag is already gone, but the next successful
  // poll sees the mark in the file and tries again. With neither set, a successful poll costs no
  // update of the configuration.
  const bool recorded = poller.competing_reader_recorded || loaded.competingReaderDetectedAt.has_value();
  poller.competing_reader_recorded = false;
  if (!recorded) return;
  bool cleared = false;
  static_cast<void>(update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
    if (!fresh.competingReaderDetectedAt && !fresh.competingReaderDetail) return fail(telegram_poller_unchanged());
    fresh.competingReaderDetectedAt.reset();
    fresh.competingReaderDetail.reset();
    cleared = true;
    return {};
  }));
  if (cleared) telegram_poller_log("poller: polls succeeding again; competing reader is gone");
}

void telegram_poller_save_offset(std::int64_t update_id) {
  // Under the configuration's lock, so that a command's change made meanwhile (the channel
  // switched off, the bot disconnected) is never written over by the poller's copy.
  bool loaded = false;
  auto saved = update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
    // Set only once the configuration was read and the change runs, so the log line below speaks
    // of a configuration that could not be loaded, not of a failed write.
    loaded = true;
    fresh.lastUpdateId = update_id;
    return {};
  });
  if (!saved && !loaded)
    telegram_poller_log("poller: could not record update offset (" + telegram_poller_kind_text(saved.error()) +
                        "); leaving config untouched");
}

// The wait after a failed poll; none for a rejected token, which switches the channel off.
std::optional<std::chrono::milliseconds> telegram_poller_failure(TelegramChannelState& poller, const Error& error) {
  std::chrono::seconds wait = kTelegramFailureWait;
  // A rejected token will not recover by waiting. The channel is stored as disabled with the
  // reason, so the next fetch, which reads the configuration anew, finds it off too.
  if (error.code == kTelegramAuthCode) {
    telegram_poller_log("poller: auth error (" + error.message + "); stopping");
    static_cast<void>(update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
      fresh.enabled = false;
      fresh.disabledReason = error.message;
      fresh.disabledAt = unix_now_secs();
      return {};
    }));
    telegram_poller_audit("telegram.poller_self_disabled", "Telegram poller switched itself off: " + error.message,
                          std::nullopt);
    return std::nullopt;
  }
  if (error.code == kTelegramConflictCode) {
    // The count stops at its maximum instead of wrapping to 0, which would look like a fresh
    // start. Only an unbroken run counts: conflict, conflict, another failure, conflict leaves it
    // at 1.
    poller.conflicts = poller.conflicts == UINT32_MAX ? poller.conflicts : poller.conflicts + 1;
    // The first two conflicts only wait, as a short overlap of two readers may pass. The third
    // writes the mark, the log line and the audit event; the flag then keeps the fourth and later
    // ones from repeating them until a poll succeeds.
    if (poller.conflicts >= kTelegramConflictsToRecord && !poller.competing_reader_recorded) {
      poller.competing_reader_recorded = true;
      static_cast<void>(update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
        fresh.competingReaderDetectedAt = unix_now_secs();
        fresh.competingReaderDetail = error.message;
        return {};
      }));
      telegram_poller_log("poller: " + std::to_string(poller.conflicts) +
                          " consecutive conflicts; another process is reading this bot (" + error.message +
                          "); still polling");
      telegram_poller_audit("telegram.competing_reader_detected",
                            "Another process is long-polling the same Telegram bot",
                            Json{{"consecutiveConflicts", kTelegramConflictsToRecord},
                                 {"pollerStillRunning", true},
                                 {"telegramDescription", error.message}});
    }
    wait = kTelegramConflictWait;
  } else if (error.code == kTelegramRateLimitedCode) {
    poller.conflicts = 0;
    const auto asked = telegram_retry_after(error);
    // Telegram's own wait is kept within 1 to 300 seconds: 0 becomes 1, so the poller does not
    // spin, and 1000 becomes 300, so it does not fall silent for long. With no wait given it is
    // 30.
    const std::uint64_t secs = asked ? std::clamp<std::uint64_t>(*asked, 1, kTelegramRateLimitMax.count())
                                     : static_cast<std::uint64_t>(kTelegramRateLimitDefault.count());
    wait = std::chrono::seconds(secs);
  } else {
    poller.conflicts = 0;
  }
  telegram_poller_log("poller: " + telegram_poller_kind_text(error) + "; retrying in " + std::to_string(wait.count()) +
                      "s");
  return wait;
}

// The bot token of one batch, wiped when the last message of the batch lets it go.
struct TelegramBatchToken {
  std::string text;
  ~TelegramBatchToken() { secure_wipe(text); }
};

// Runs one poll cycle. An unreadable configuration or token gives an empty batch with its own wait
// instead of an error, so it leaves the conflict count as it is. The configuration is read at
// every call, so switching the channel off or disconnecting the bot takes effect at the next
// fetch.
Result<ChannelBatch> telegram_channel_fetch(TelegramChannelState& state, std::stop_token stop) {
  auto config = load_telegram_config();
  if (!config) return ChannelBatch{{}, kTelegramConfigWait, false};
  if (!config->enabled || !config->botUsername) return ChannelBatch{{}, {}, true};
  auto token = load_telegram_bot_token(*config->botUsername);
  if (!token) {
    telegram_poller_log("poller: token unavailable (" + telegram_poller_kind_text(token.error()) + "); pausing 30s");
    return ChannelBatch{{}, kTelegramTokenWait, false};
  }
  // The gate closures run after this function has returned and need the token then. They share one
  // holder instead of each copying the string, and a failed poll drops the holder, and so wipes
  // it, on the way out.
  auto held = std::make_shared<TelegramBatchToken>();
  held->text = std::move(*token);
  // The saved id is the last one finished with, so 41 asks for 42 onward; with none saved the poll
  // starts at 1. Asking for 42 also tells Telegram that everything up to 41 is done and need not
  // be sent again, so an id saved too early would lose its message.
  const std::int64_t offset = config->lastUpdateId ? *config->lastUpdateId + 1 : 1;
  auto updates = ZORVIK_TRY(telegram_poller_fetch(held->text, offset, stop));
  state.conflicts = 0;
  telegram_poller_clear_competing_reader(state, *config);
  ChannelBatch batch;
  for (TgUpdate& update : updates) {
    // The update id serves as both message id and cursor. It must stay a plain decimal number,
    // because `save_cursor` reads it back with `std::stoll`.
    const std::string id = std::to_string(update.update_id);
    batch.messages.push_back(ChannelMessage{id, id, [held, update = std::move(update)](ChannelDropLimiter& limiter) {
                                              return telegram_gate(held->text, update, limiter);
                                            }});
  }
  return batch;
}

void telegram_channel_failed_message(const ChannelMessage& message, const Error& error) {
  telegram_poller_log("inbound update " + message.id + " failed: " + telegram_poller_kind_text(error));
  // A reply that reached the owner but whose receipt was not stored is reported apart from a
  // message that got no answer. The audit event carries the update id as a hash and at most 240
  // characters of the error, while the log line above holds both in full.
  const bool unrecorded = error.code == kDeliveredUnrecordedCode;
  telegram_poller_audit(unrecorded ? "telegram.inbound.reply_unrecorded" : "telegram.inbound.failed",
                        unrecorded ? "Telegram reply delivered but its receipt was not recorded"
                                   : "Telegram inbound message was not answered",
                        Json{{"errorKind", error.code},
                             {"errorMessage", std::string(unicode::take_scalars(error.message, 240))},
                             {"updateIdSha256", sha256_hex_text(message.id)}});
}

// Gives the owner together with the generation of the binding. Pairing and account pinning each
// store a new random generation, so two bindings of the same chat can be told apart; a binding
// without one gives an empty string.
Result<std::optional<ChannelOwner>> telegram_channel_owner() {
  const auto binding = ZORVIK_TRY(authority::telegram_owner_binding());
  if (!binding.principal) return fail(make_telegram_error("not_paired", "Telegram owner binding is not active"));
  return ChannelOwner{*binding.principal, binding.bindingGeneration.value_or("")};
}

}  // namespace

ChannelSpec telegram_channel_spec(std::shared_ptr<TelegramChannelState> state) {
  // `on_start`, `fetch` and `failed` each hold this pointer, so they work on one state, and it
  // lives as long as the spec or a copy of it does.
  if (!state) state = std::make_shared<TelegramChannelState>();
  ChannelSpec spec;
  spec.name = "telegram";
  spec.scan_source = "telegram_inbound";
  spec.injection_kind = "telegram.dropped_injection";
  spec.injection_summary = "Dropped Telegram message flagged as prompt-injection";
  spec.drop_summary_kind = kTelegramDropSummaryKind;
  spec.ingress = authority::RequestIngress::paired_telegram;
  spec.handled_kept = kTelegramHandledIdsKept;
  spec.texts.job_failures = true;
  spec.texts.service = "Telegram";
  spec.configured = []() -> Result<bool> {
    const auto config = ZORVIK_TRY(load_telegram_config());
    return config.enabled && config.botUsername.has_value();
  };
  spec.on_start = [state] {
    state->conflicts = 0;
    state->competing_reader_recorded = false;
    static_cast<void>(update_telegram_config([](TelegramConfig& again) -> Result<void> {
      // A start removes the reason and time left by an earlier switch-off, and saves only when
      // there is one to remove. A competing-reader mark in the file is left for the first
      // successful poll to clear.
      if (!again.disabledReason && !again.disabledAt) return fail(telegram_poller_unchanged());
      again.disabledReason.reset();
      again.disabledAt.reset();
      return {};
    }));
  };
  spec.fetch = [state](std::stop_token stop) { return telegram_channel_fetch(*state, stop); };
  spec.failed = [state](const Error& error) { return telegram_poller_failure(*state, error); };
  spec.save_cursor = [](const std::string& cursor) { telegram_poller_save_offset(std::stoll(cursor)); };
  spec.owner = telegram_channel_owner;
  spec.reply = [](const ChannelAddress& address, std::string_view origin, std::string_view inbound,
                  std::string_view stage, std::string_view text) {
    // Both fields come from the address built in `telegram_gate`: the credential is the bot token,
    // and the conversation id is the chat id in decimal, turned back into a number here.
    return deliver_telegram_owner_reply(address.credential, origin, inbound, stage, text,
                                        std::stoll(address.conversation_id));
  };
  spec.message_failed = telegram_channel_failed_message;
  return spec;
}

std::string telegram_wrong_code_text(std::uint32_t tries_left) {
  return "\xE2\x9C\x97 That's not the current code. Codes expire after 10 minutes. Open Quillmere and ask your agent "
         "to call channels.list; if no code is outstanding, ask it to call channels.pair for Telegram. Send me the "
         "code it shows. " +
         std::to_string(tries_left) + " more tries from this chat.";
}

// The sentence has to follow what was stored: with an account bound the gate compares the sender's
// id, without one it has only the chat id to go by.
std::string telegram_paired_text(bool account_bound) {
  std::string text = "\xE2\x9C\x93 Paired. You're now the authorized user for this bot. ";
  text += account_bound ? "Bound to your Telegram account ID \xE2\x80\x94 only your account can drive the agent. "
                          "Anyone else who DMs this bot is silently ignored."
                        : "Bound to this chat \xE2\x80\x94 only this chat can drive the agent.";
  text += " Send a message and I'll route it to your Quillmere agent on your computer.";
  return text;
}

// Judges one update by type, pairing, chat and account, in that order, against a configuration
// read for this message. A pairing or a switch of owner made since the batch was fetched is
// therefore already seen.
Result<ChannelGate> telegram_gate(std::string_view token, const TgUpdate& update, ChannelDropLimiter& limiter) {
  if (!update.message) return ChannelGate{};
  const TgMessage& message = *update.message;
  const std::string received = message.text.value_or("");
  // Photos, stickers and other messages without text, and blank ones, end here with a default
  // gate: no audit, no reply, and no read of the configuration.
  if (unicode::trim_white_space(received).empty()) return ChannelGate{};
  TelegramConfig config = ZORVIK_TRY(load_telegram_config());

  const std::int64_t chat = message.chat.id;
  const std::string type = message.chat.type.value_or("");
  // Stands before the pairing step so that a code sent in a group cannot make that group the
  // owner's chat.
  if (!type.empty() && type != "private") {
    return telegram_inbound_drop(
        message, "telegram.dropped_non_private",
        "dropping non-private message (chat.type=" + type + ", chat.id=" + std::to_string(chat) +
            "); bot is owner-only by design",
        "Dropped non-private Telegram message (" + type + ")",
        Json{{"chat_id", chat}, {"chat_type", type}, {"from_user_id", telegram_inbound_sender_json(message)}});
  }
  if (!config.ownerChatId) {
    ZORVIK_TRY(telegram_inbound_pairing(token, message, received, std::move(config), limiter));
    // The text that was spent on pairing ends here, even when it has just bound the owner; it is
    // not passed on as a message to the assistant.
    return ChannelGate{ChannelGate::End::carried, std::nullopt};
  }
  if (chat != *config.ownerChatId) {
    return telegram_inbound_drop(message, "telegram.dropped_non_owner_chat",
                                 "dropping message from non-owner chat (chat.id=" + std::to_string(chat) +
                                     ", expected=" + std::to_string(*config.ownerChatId) + ")",
                                 "Dropped Telegram message from non-owner chat",
                                 Json{{"chat_id", chat},
                                      {"from_user_id", telegram_inbound_sender_json(message)},
                                      {"owner_chat_id", *config.ownerChatId}});
  }
  // The account id was stored through the same cast from signed to unsigned, so the comparison is
  // exact.
  if (config.ownerUserId && message.from && static_cast<std::uint64_t>(message.from->id) != *config.ownerUserId) {
    return telegram_inbound_drop(
        message, "telegram.dropped_non_owner_user",
        "dropping message from non-owner user (from.id=" + std::to_string(message.from->id) +
            ", expected=" + std::to_string(*config.ownerUserId) + ")",
        "Dropped Telegram message from non-owner Telegram account",
        Json{{"chat_id", chat}, {"from_user_id", message.from->id}, {"owner_user_id", *config.ownerUserId}});
  }
  if (!config.ownerUserId && message.from) {
    // A pairing made before senders were bound: the first message with a sender pins it.
    const std::int64_t owner_chat = *config.ownerChatId;
    const auto user = static_cast<std::uint64_t>(message.from->id);
    diagnostic_line("telegram", "migrating: pinning owner_user_id=" + std::to_string(user) +
                                    " for owner_chat_id=" + std::to_string(owner_chat));
    auto pinned = update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
      // Another change may have bound a different chat or pinned an account since the
      // configuration was read. Overwriting it would put this sender in the place of the one
      // already recorded.
      if (fresh.ownerChatId != owner_chat || fresh.ownerUserId) return fail(telegram_inbound_stale());
      fresh.ownerUserId = user;
      fresh.bindingGeneration = random_hex(16);
      return {};
    });
    if (!pinned && !telegram_inbound_is_stale(pinned.error())) return fail(pinned.error());
    // The pin lost to another change, so this sender was never compared with the account now on
    // record. The message is dropped quietly instead of passing as the owner's.
    if (!pinned) return ChannelGate{ChannelGate::End::carried, std::nullopt};
  }
  ChannelOwnerMessage owner;
  // The address carries the token along, since the reply is sent later from the address alone. The
  // conversation key has the channel's name in front, as in "telegram:123", so an equal number
  // from another channel is a different conversation.
  owner.address = ChannelAddress{std::to_string(chat), std::string(token)};
  owner.conversation_key = "telegram:" + std::to_string(chat);
  owner.message_id = std::to_string(message.message_id);
  owner.text = received;
  // These details go with an injection finding about the owner's own message, so the ids are
  // hashed here, whereas the drops of strangers above carry them plain.
  owner.injection_details = Json{
      {"chat_id_sha256", sha256_hex_text(std::to_string(chat))},
      {"from_user_id_sha256", message.from ? Json(sha256_hex_text(std::to_string(message.from->id))) : Json(nullptr)}};
  return ChannelGate{ChannelGate::End::owner, std::move(owner)};
}

}  // namespace zorvik::channels
