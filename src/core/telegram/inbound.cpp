/*
 * Decides what becomes of each incoming Telegram update: it is dropped, used for pairing, answered
 * at once or turned into a job. handle_telegram_update narrows by chat type, bound chat and bound
 * account, and what passes goes through the injection scan, the fixed commands and the router
 * before a job is made. The configuration is loaded once per update, so each later change to it
 * rechecks the fresh copy and ends quietly when that has moved on. Log lines, audit events and
 * pairing hints pass a mutex-guarded limiter, which holds back repeats from one chat and folds the
 * excess across chats into a summary.
 */
#include "core/telegram/inbound.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/authority/request_grant.h"
#include "core/channel_routing/routing.h"
#include "core/channels/channel_reply.h"
#include "core/channels/history.h"
#include "core/channels/pairing.h"
#include "core/channels/telegram.h"
#include "core/foundation/safety.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/telegram/job_runner.h"

namespace zorvik::telegram {

namespace {

using channels::TelegramConfig;
using channels::TgMessage;

// A change that found the configuration no longer as the message was judged against: nothing is
// saved and the message ends quietly.
constexpr std::string_view kTelegramStaleConfigCode = "telegram_config_moved";

// Works as a signal between an update callback and its caller: the callback fails with it so that
// nothing is saved, and the caller recognises the code and turns it into success.
Error telegram_inbound_stale() {
  return channels::make_telegram_error(kTelegramStaleConfigCode, "configuration moved");
}

// The default clock of the limiter. It is monotonic, so setting the system time neither stretches
// nor cuts a window.
std::uint64_t telegram_inbound_steady_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Gives JSON null when Telegram named no sender, so the audit event keeps the field either way.
Json telegram_inbound_sender_json(const TgMessage& message) {
  return message.from ? Json(message.from->id) : Json(nullptr);
}

// The drop's log line and audit event, when the limiter lets this one through.
void telegram_inbound_drop(const TelegramInbound& inbound, const TgMessage& message, std::string_view kind,
                           const std::string& line, std::string summary, Json details) {
  // The limiter is asked before anything is written, so a held-back drop leaves neither a log line
  // nor an audit event, only a count.
  const auto admitted = inbound.limiter->admit_drop(message.chat.id, kind);
  if (!admitted.write) return;
  diagnostic_line("telegram", line);
  // The count covers earlier drops of the same chat and kind that were held back, not this one;
  // the field is left out when there were none.
  if (admitted.suppressed > 0) details["suppressed"] = admitted.suppressed;
  channels::record_telegram_audit_event(std::string(kind), "warning", std::move(summary), std::move(details));
}

// Ties a reply to the owner's message by its id and text; the stage tells apart the replies one
// message can get, such as "ack" and a later "failure".
Result<void> telegram_inbound_reply(std::string_view token, const TgMessage& message, std::string_view inbound_text,
                                    std::string_view stage, std::string_view text) {
  return channels::deliver_telegram_owner_reply(token, std::to_string(message.message_id), inbound_text, stage, text,
                                                message.chat.id);
}

// A pairing reply to a chat that is not (yet) the owner's: a plain send whose failure is ignored.
void telegram_inbound_send(std::string_view token, std::int64_t chat_id, std::string_view text) {
  static_cast<void>(channels::telegram_send_text(token, chat_id, text));
}

// The code, its issue time and both attempt counts go together, so the next code starts with a
// full set of tries. Called inside update callbacks, it changes only the copy about to be saved.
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
  // An absent code also differs from the judged one, so a code retired or used in the meantime
  // counts as stale. Of two messages that both match one code, the second finds an owner bound and
  // changes nothing.
  auto saved = channels::update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
    if (fresh.ownerChatId || fresh.pairingCode != judged_code) return fail(telegram_inbound_stale());
    return change(fresh);
  });
  if (!saved) return fail(saved.error());
  return {};
}

bool telegram_inbound_is_stale(const Error& error) { return error.code == kTelegramStaleConfigCode; }

// Handles a private message while no owner is bound, in the order expiry, missing code, locked
// sender, match. The chat id serves as the sender in the attempt counts. Success means only that
// the message was dealt with: a wrong code, a locked sender and a stale configuration all return
// it, while failures to load the key or save the configuration are returned as errors.
Result<void> telegram_inbound_pairing(std::string_view token, const TgMessage& message, std::string_view text,
                                      TelegramConfig config, const TelegramInbound& inbound) {
  const std::int64_t chat = message.chat.id;
  const std::string sender = std::to_string(chat);
  // P1: a code past its lifetime is retired.
  if (config.pairingCode) {
    const std::uint64_t now = unix_now_secs();
    // A code without an issue time counts as issued at 0, which makes its age the whole Unix time
    // and retires it here.
    const std::uint64_t issued = config.pairingCodeIssuedAt.value_or(0);
    // The subtraction is guarded because the values are unsigned: with an issue time of 1000 and a
    // clock set back to 900 the age is 0, not a huge number that would retire a fresh code.
    const std::uint64_t age = now > issued ? now - issued : 0;
    if (age > channels::kPairingCodeLifetimeSecs) {
      const std::string judged = *config.pairingCode;
      auto cleared = channels::update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
        // A code issued since the load is left alone. The callback still succeeds, so the update
        // hands back the current configuration.
        if (fresh.pairingCode != judged) return {};
        telegram_inbound_clear_code(fresh);
        return {};
      });
      if (!cleared) return fail(cleared.error());
      // From here on the message is judged against what the file now holds, which may be a newer
      // code, no code or an owner bound in the meantime; in the last case pairing is over and the
      // message ends without a reply.
      config = std::move(*cleared);
      if (config.ownerChatId) return {};
    }
  }
  // P2: nothing to pair with.
  if (!config.pairingCode) {
    // The limiter allows one hint per chat and window, so repeated messages do not each draw an
    // answer. This kind has its own window, apart from the greeting's and the drops'.
    if (inbound.limiter->admit(chat, "pairing_hint").write) telegram_inbound_send(token, chat, kTelegramNoCodeText);
    return {};
  }
  // A sender that used its wrong codes is neither answered nor matched.
  if (channels::pairing_sender_locked(config.pairingAttempts, sender)) return {};

  // Both updates below compare the file with this copy, so a verdict reached on one code is not
  // applied to another.
  const std::string judged = *config.pairingCode;
  const SecretString key = ZORVIK_TRY(channels::pairing_seal_key());
  const channels::PairingMatch match = channels::match_sealed_pairing_code(text, judged, key);
  switch (match.kind) {
    // Text with no code in it costs the sender no try; it gets the greeting, at most once per
    // window.
    case channels::PairingMatchKind::no_code:
      if (inbound.limiter->admit(chat, "pairing_greeting").write)
        telegram_inbound_send(token, chat, kTelegramGreetingText);
      return {};
    case channels::PairingMatchKind::wrong: {
      // Filled inside the callback and read after it, and only when the save succeeded, so the
      // reply matches the counts on file.
      channels::PairingVerdict verdict;
      auto counted = telegram_inbound_update_pairing(judged, [&](TelegramConfig& fresh) -> Result<void> {
        // The attempt is recorded on the fresh counts rather than on those loaded earlier, so
        // attempts saved in the meantime still count.
        verdict =
            channels::record_pairing_attempt(fresh.pairingAttempts, fresh.pairingFailedAttempts, sender, match.wrong);
        // The sender was locked between the check above and this save. Failing as stale leaves the
        // file as it is and ends the message without a reply.
        if (verdict.kind == channels::PairingVerdictKind::sender_already_locked) return fail(telegram_inbound_stale());
        // Retiring the code happens in the same save as the attempt that used it up, so the file
        // does not hold a spent code in between.
        if (verdict.kind == channels::PairingVerdictKind::code_retired) telegram_inbound_clear_code(fresh);
        return {};
      });
      if (!counted) return telegram_inbound_is_stale(counted.error()) ? Result<void>{} : fail(counted.error());
      switch (verdict.kind) {
        case channels::PairingVerdictKind::code_retired:
          telegram_inbound_send(token, chat, kTelegramCodeRetiredText);
          break;
        case channels::PairingVerdictKind::sender_locked:
          telegram_inbound_send(token, chat, kTelegramTriesUsedText);
          break;
        case channels::PairingVerdictKind::counted:
          telegram_inbound_send(token, chat, telegram_wrong_code_text(verdict.tries_left));
          break;
        // Not reached in practice, since the callback turns this verdict into the stale error; the
        // case keeps the switch complete.
        case channels::PairingVerdictKind::sender_already_locked:
          break;
      }
      return {};
    }
    case channels::PairingMatchKind::matched:
      break;
  }
  // Without a sender the binding covers the chat alone, and the first later message that names one
  // pins the account in handle_telegram_update.
  const std::optional<std::uint64_t> user =
      message.from ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(message.from->id)) : std::nullopt;
  // Owner, account, generation and the removal of the code are saved as one change, so a code that
  // has paired one chat cannot pair a second.
  auto bound = telegram_inbound_update_pairing(judged, [&](TelegramConfig& fresh) -> Result<void> {
    fresh.ownerChatId = chat;
    fresh.ownerUserId = user;
    // Each binding gets a fresh random generation. It is passed on with every job authorization
    // and routed message, which ties them to this binding and not merely to the chat.
    fresh.bindingGeneration = random_hex(16);
    telegram_inbound_clear_code(fresh);
    return {};
  });
  if (!bound) return telegram_inbound_is_stale(bound.error()) ? Result<void>{} : fail(bound.error());
  telegram_inbound_send(token, chat, telegram_paired_text(user.has_value()));
  return {};
}

std::string telegram_inbound_code_text(const Error& error) { return error.code + " " + error.message; }

// Turns the owner's text into a stored job in a fixed order: authorize, store, acknowledge, add to
// the history, start. A failure up to the acknowledgement ends the call before any task starts.
// Where the store, the authorization or the creation fails, the owner is told first, and the
// result of that reply is ignored so that the caller gets the original error.
Result<void> telegram_inbound_job(std::string_view token, const TgMessage& message, const std::string& trimmed,
                                  const authority::OwnerBinding& binding, jobs::JobClassification classification,
                                  const TelegramInbound& inbound) {
  const std::string key = "telegram:" + std::to_string(message.chat.id);
  auto store = jobs::open_default();
  if (!store) {
    static_cast<void>(
        telegram_inbound_reply(token, message, trimmed, "failure",
                               "\xE2\x9C\x97 Couldn't open job store: " + telegram_inbound_code_text(store.error())));
    return fail(channels::make_telegram_error("io", telegram_inbound_code_text(store.error())));
  }
  jobs::Job job = jobs::job_new(trimmed, classification, jobs::JobOrigin::telegram);
  job.chatId = std::to_string(message.chat.id);
  // Authorization is put on the job before it is stored, so a job that could not be bound to its
  // message never reaches the store. The caller has already checked that the principal is present,
  // which the dereference relies on.
  if (auto authorized = jobs::authorize_job_from_ingress(job, authority::RequestIngress::paired_telegram,
                                                         *binding.principal, binding.bindingGeneration.value_or(""),
                                                         std::to_string(message.message_id), trimmed);
      !authorized) {
    static_cast<void>(
        telegram_inbound_reply(token, message, trimmed, "failure",
                               "\xE2\x9C\x97 I verified this chat, but could not bind its authorization to the job: " +
                                   authorized.error().message));
    return fail(channels::make_telegram_error("io", authorized.error().message));
  }
  auto created = jobs::job_store_create(*store, std::move(job));
  if (!created) {
    static_cast<void>(
        telegram_inbound_reply(token, message, trimmed, "failure",
                               "\xE2\x9C\x97 Couldn't create job: " + telegram_inbound_code_text(created.error())));
    return fail(channels::make_telegram_error("io", telegram_inbound_code_text(created.error())));
  }
  const std::string ack = telegram_ack_text(created->id);
  if (auto acked = telegram_inbound_reply(token, message, trimmed, "ack", ack); !acked) {
    // This code means the owner did get the text and only the receipt is missing, so the job goes
    // on. Any other error counts as an acknowledgement that did not arrive.
    if (acked.error().code != channels::kDeliveredUnrecordedCode) {
      // A job its owner was never told about is never run.
      created->status = jobs::JobStatus::cancelled;
      // Best effort: the delivery error is what the caller needs, so a failed save does not
      // replace it.
      static_cast<void>(jobs::job_store_save(*store, *created));
      return fail(acked.error());
    }
    diagnostic_line("telegram",
                    "ack for job " + created->id + " delivered without a ledger receipt: " + acked.error().message);
  }
  // Records the owner's text together with the acknowledgement. The job's final text is added
  // later under the same key, without repeating the owner's side.
  channels::channel_history_append(key, trimmed, ack);
  // A caller that supplies start_job takes over the starting; otherwise a background task runs the
  // job with the inbound runner, and this call returns without waiting for it.
  if (inbound.start_job) {
    inbound.start_job(std::string(token), created->id, message.chat.id);
  } else if (!start_telegram_job_task(std::string(token), created->id, message.chat.id, inbound.run)) {
    diagnostic_line("telegram", "job " + created->id + " failed: io the job task did not start");
  }
  return {};
}

// Handles a message already matched to the owner. The scan comes first and reads the text as
// received, so a blocked message reaches neither the commands nor the router nor a job.
Result<void> telegram_inbound_owner(std::string_view token, const TgMessage& message, const std::string& received,
                                    const TelegramInbound& inbound) {
  const auto report = foundation::scan_prompt_injection(received, "telegram_inbound");
  if (report.recommendation == foundation::ScanRecommendation::block) {
    static_cast<void>(telegram_inbound_reply(token, message, received, "safety", kTelegramSafetyText));
    // The event carries hashes of the ids and the number of flags, but none of the message's text.
    channels::record_telegram_audit_event(
        "telegram.dropped_injection", "warning", "Dropped Telegram message flagged as prompt-injection",
        Json{{"chat_id_sha256", sha256_hex_text(std::to_string(message.chat.id))},
             {"from_user_id_sha256",
              message.from ? Json(sha256_hex_text(std::to_string(message.from->id))) : Json(nullptr)},
             {"flags", report.flags.size()}});
    return {};
  }
  const std::string trimmed(unicode::trim_white_space(received));
  auto binding = authority::telegram_owner_binding();
  if (!binding) return fail(binding.error());
  // The configuration can change after the caller's checks, so the binding is read again.
  // Everything below dereferences the principal and depends on this test.
  if (!binding->principal)
    return fail(channels::make_telegram_error("not_paired", "Telegram owner binding is not active"));

  // Commands match the whole trimmed text in any ASCII case: "Help" and " /STATUS " are commands,
  // while "help me" goes on to the router.
  const std::string lowered = unicode::ascii_lower(trimmed);
  if (lowered == "help" || lowered == "/help")
    return telegram_inbound_reply(token, message, trimmed, "help", kTelegramHelpText);
  if (lowered == "status" || lowered == "/status")
    return telegram_inbound_reply(token, message, trimmed, "status",
                                  telegram_status_text(jobs::count_jobs_under_way()));

  // The router either answers at once, which ends the message here, or returns the classification
  // with which the job is created.
  const channel_routing::RouteOutcome routed = channel_routing::route_inbound_message(
      {trimmed, "telegram:" + std::to_string(message.chat.id), *binding->principal,
       binding->bindingGeneration.value_or(""), authority::RequestIngress::paired_telegram},
      inbound.run);
  if (routed.kind == channel_routing::RouteOutcome::Kind::replied)
    return telegram_inbound_reply(token, message, trimmed, "quick", routed.reply);
  return telegram_inbound_job(token, message, trimmed, *binding, routed.classification, inbound);
}

}  // namespace

// An empty clock selects the steady one; a caller can pass its own to control time.
TelegramDropLimiter::TelegramDropLimiter(Clock now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : Clock(telegram_inbound_steady_ms)) {}

// Bounds the memory used by many different chats. Below the cap it does nothing. At the cap it
// first removes windows that have run out with nothing held back, because such an entry would
// admit the next message just as a missing one does.
void TelegramDropLimiter::make_room(std::uint64_t now) {
  if (windows_.size() < kTelegramDropWindowsKept) return;
  std::erase_if(windows_, [now](const auto& entry) {
    return now - entry.second.written_at_ms >= kTelegramDropWindowMs && entry.second.suppressed == 0;
  });
  // If that freed nothing, the windows written longest ago go until one place is free, and any
  // count they held goes with them.
  while (windows_.size() >= kTelegramDropWindowsKept) {
    auto oldest = std::ranges::min_element(
        windows_, [](const auto& a, const auto& b) { return a.second.written_at_ms < b.second.written_at_ms; });
    windows_.erase(oldest);
  }
}

// Limits by chat and kind alone. Replies use this, so they take nothing from the budget that
// recorded drops share across chats.
TelegramDropLimiter::Admission TelegramDropLimiter::admit(std::int64_t chat_id, std::string_view kind) {
  const std::uint64_t now = now_ms_();
  std::lock_guard lock(mutex_);
  return admit_locked(chat_id, kind, now);
}

// Applies two limits in turn: the chat's own window, then a budget shared by all chats. A drop
// stopped by the first is counted in its window; one stopped by the second goes to the summary.
TelegramDropLimiter::Admission TelegramDropLimiter::admit_drop(std::int64_t chat_id, std::string_view kind) {
  const std::uint64_t now = now_ms_();
  std::lock_guard lock(mutex_);
  const Admission own = admit_locked(chat_id, kind, now);
  if (!own.write) return own;
  // The shared window does not slide: it restarts, with a full budget, at the first drop that
  // passes its own chat's limit after the old window has run out.
  if (now - across_from_ms_ >= kTelegramDropWindowMs) {
    across_from_ms_ = now;
    across_written_ = 0;
  }
  if (across_written_ < kTelegramDropEventsPerWindow) {
    ++across_written_;
    return own;
  }
  // This drop and those its chat held back since its last written one go to the summary.
  const std::uint64_t count = 1 + own.suppressed;
  held_.dropped += count;
  if (auto same = held_.by_kind.find(kind); same != held_.by_kind.end())
    same->second += count;
  else
    held_.by_kind.emplace(std::string(kind), count);
  return {false, 0};
}

// Hands out the collected drops at most once per window; the first summary is due at once. When it
// is too early, the counts stay and keep growing.
std::optional<TelegramDropLimiter::Summary> TelegramDropLimiter::take_summary() {
  const std::uint64_t now = now_ms_();
  std::lock_guard lock(mutex_);
  if (held_.dropped == 0) return std::nullopt;
  if (summarised_at_ms_ && now - *summarised_at_ms_ < kTelegramDropWindowMs) return std::nullopt;
  summarised_at_ms_ = now;
  // Returns the counts and leaves an empty summary behind under the same lock, so no drop is
  // reported twice or lost between the two steps.
  return std::exchange(held_, Summary{});
}

// Expects the caller to hold the mutex. For one chat and kind, the first message is written, two
// more inside the window are held back, and the next one after it returns {true, 2} and opens a
// new window with a count of 0.
TelegramDropLimiter::Admission TelegramDropLimiter::admit_locked(std::int64_t chat_id, std::string_view kind,
                                                                 std::uint64_t now) {
  auto found = windows_.find(std::pair<std::int64_t, std::string>(chat_id, std::string(kind)));
  if (found == windows_.end()) {
    // Room is made before the insertion, so the new window cannot be the one removed.
    make_room(now);
    windows_.emplace(std::pair<std::int64_t, std::string>(chat_id, std::string(kind)), Window{now, 0});
    return {true, 0};
  }
  Window& window = found->second;
  // A held-back message does not move the window's start, so a chat that writes without pause is
  // still admitted once per window.
  if (now - window.written_at_ms < kTelegramDropWindowMs) {
    ++window.suppressed;
    return {false, 0};
  }
  // The count must be copied out before the next line resets the window it refers to.
  const Admission admitted{true, window.suppressed};
  window = Window{now, 0};
  return admitted;
}

// One limiter for the whole process, so callers that use it share the same windows and budget.
TelegramDropLimiter& telegram_drop_limiter() {
  static TelegramDropLimiter limiter;
  return limiter;
}

// The lifetime is written out in the text, while expiry is checked against
// kPairingCodeLifetimeSecs; a change to that constant needs a change here.
std::string telegram_wrong_code_text(std::uint32_t tries_left) {
  return "\xE2\x9C\x97 That's not the current code. Codes expire after 10 minutes. Open Quillmere and ask your agent "
         "to call channels.list; if no code is outstanding, ask it to call channels.pair for Telegram. Send me the "
         "code it shows. " +
         std::to_string(tries_left) + " more tries from this chat.";
}

// The flag says whether the pairing message named a sender, which decides whether the owner is
// told of an account or a chat binding.
std::string telegram_paired_text(bool account_bound) {
  std::string text = "\xE2\x9C\x93 Paired. You're now the authorized user for this bot. ";
  text += account_bound ? "Bound to your Telegram account ID \xE2\x80\x94 only your account can drive the agent. "
                          "Anyone else who DMs this bot is silently ignored."
                        : "Bound to this chat \xE2\x80\x94 only this chat can drive the agent.";
  text += " Send a message and I'll route it to your Quillmere agent on your computer.";
  return text;
}

std::string telegram_status_text(std::size_t active_jobs) {
  return "\xE2\x97\x8F Active jobs: " + std::to_string(active_jobs) +
         "\n\xE2\x97\x8F Bot: connected\n\xE2\x97\x8F Loop: running";
}

std::string telegram_ack_text(std::string_view job_id) {
  return "\xE2\x96\xB6 working on it (job " + std::string(job_id) + "). I'll reply when it's done.";
}

// Does nothing unless drops were collected and a summary is due, so it can be called often. Taking
// the summary clears it, so the log line and the event are written from this one copy.
void record_telegram_drop_summary(const TelegramInbound& inbound) {
  auto summary = inbound.limiter->take_summary();
  if (!summary) return;
  Json by_kind = Json::object();
  for (const auto& [kind, count] : summary->by_kind) by_kind[kind] = count;
  const std::string count = std::to_string(summary->dropped);
  diagnostic_line("telegram", "dropped " + count + " more messages from strangers, beyond the " +
                                  std::to_string(kTelegramDropEventsPerWindow) + " recorded one by one a minute");
  channels::record_telegram_audit_event(std::string(kTelegramDropSummaryKind), "warning",
                                        "Dropped " + count + " more Telegram messages from strangers",
                                        Json{{"dropped", summary->dropped}, {"by_kind", by_kind}});
}

// Returns dropped for updates that are ignored and carried for those that were dealt with, which
// includes pairing attempts and quiet endings on a stale configuration. Errors from the
// configuration, pairing or owner handling go to the caller.
Result<TelegramUpdateEnd> handle_telegram_update(std::string_view token, const channels::TgUpdate& update,
                                                 const TelegramInbound& inbound) {
  if (!update.message) return TelegramUpdateEnd::dropped;
  const TgMessage& message = *update.message;
  const std::string received = message.text.value_or("");
  // Updates without usable text end here, before the configuration is read and without a log line
  // or an audit event.
  if (unicode::trim_white_space(received).empty()) return TelegramUpdateEnd::dropped;
  TelegramConfig config = ZORVIK_TRY(channels::load_telegram_config());

  const std::int64_t chat = message.chat.id;
  const std::string type = message.chat.type.value_or("");
  // Only a type that is present and differs from "private" is refused here; a message without one
  // goes on to the owner checks.
  if (!type.empty() && type != "private") {
    telegram_inbound_drop(
        inbound, message, "telegram.dropped_non_private",
        "dropping non-private message (chat.type=" + type + ", chat.id=" + std::to_string(chat) +
            "); bot is owner-only by design",
        "Dropped non-private Telegram message (" + type + ")",
        Json{{"chat_id", chat}, {"chat_type", type}, {"from_user_id", telegram_inbound_sender_json(message)}});
    return TelegramUpdateEnd::dropped;
  }
  // While nobody is bound, every private text is treated as a pairing attempt and none reaches the
  // router or a job.
  if (!config.ownerChatId) {
    ZORVIK_TRY(telegram_inbound_pairing(token, message, received, std::move(config), inbound));
    return TelegramUpdateEnd::carried;
  }
  if (chat != *config.ownerChatId) {
    telegram_inbound_drop(inbound, message, "telegram.dropped_non_owner_chat",
                          "dropping message from non-owner chat (chat.id=" + std::to_string(chat) +
                              ", expected=" + std::to_string(*config.ownerChatId) + ")",
                          "Dropped Telegram message from non-owner chat",
                          Json{{"chat_id", chat},
                               {"from_user_id", telegram_inbound_sender_json(message)},
                               {"owner_chat_id", *config.ownerChatId}});
    return TelegramUpdateEnd::dropped;
  }
  if (config.ownerUserId && message.from && static_cast<std::uint64_t>(message.from->id) != *config.ownerUserId) {
    telegram_inbound_drop(
        inbound, message, "telegram.dropped_non_owner_user",
        "dropping message from non-owner user (from.id=" + std::to_string(message.from->id) +
            ", expected=" + std::to_string(*config.ownerUserId) + ")",
        "Dropped Telegram message from non-owner Telegram account",
        Json{{"chat_id", chat}, {"from_user_id", message.from->id}, {"owner_user_id", *config.ownerUserId}});
    return TelegramUpdateEnd::dropped;
  }
  if (!config.ownerUserId && message.from) {
    // A pairing made before senders were bound: the first message with a sender pins it.
    const std::int64_t owner_chat = *config.ownerChatId;
    const auto user = static_cast<std::uint64_t>(message.from->id);
    diagnostic_line("telegram", "migrating: pinning owner_user_id=" + std::to_string(user) +
                                    " for owner_chat_id=" + std::to_string(owner_chat));
    auto pinned = channels::update_telegram_config([&](TelegramConfig& fresh) -> Result<void> {
      // Another message may have pinned an account, or the chat binding may have changed, since
      // the load; an account already pinned is not replaced.
      if (fresh.ownerChatId != owner_chat || fresh.ownerUserId) return fail(telegram_inbound_stale());
      fresh.ownerUserId = user;
      fresh.bindingGeneration = random_hex(16);
      return {};
    });
    if (!pinned && !telegram_inbound_is_stale(pinned.error())) return fail(pinned.error());
    // The message was judged against a binding that no longer holds, so it ends here and is not
    // handed to the owner handling.
    if (!pinned) return TelegramUpdateEnd::carried;
  }
  ZORVIK_TRY(telegram_inbound_owner(token, message, received, inbound));
  return TelegramUpdateEnd::carried;
}

}  // namespace zorvik::telegram
