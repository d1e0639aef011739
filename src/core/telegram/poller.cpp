/*
 * Keeps one background task reading the bot's updates. The task's loop runs one cycle after
 * another, and the value a cycle returns tells the loop to go on at once, to sleep first or to
 * end. A cycle reads the configuration and token, fetches the updates that follow the saved
 * offset, passes them to the inbound handler and moves the offset on; a failed fetch goes to a
 * single function that turns its error code into a wait. Conflict counts belong to the running
 * poller, while the running flag, the task handle and the handled ids are shared by the process. A
 * start must claim the flag before it spawns the task, and a stop works through the handle.
 */
#include "core/telegram/poller.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/channels/channel_reply.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"
#include "core/channels/telegram_connect.h"
#include "core/foundation/outbound_lease.h"
#include "platform/runtime.h"

namespace zorvik::telegram {

namespace {

// Claimed by the start before the task exists and given back by the task on its way out, or by the
// start itself when no task came up. So true means starting or running.
std::atomic<bool> g_telegram_poller_running{false};

// The mutex guards the handle alone: a start assigns it and a stop moves it out, possibly from
// different threads.
struct TelegramPollerTask {
  std::mutex mutex;
  platform::TaskHandle handle;
};

TelegramPollerTask& telegram_poller_task() {
  static TelegramPollerTask task;
  return task;
}

void telegram_poller_log(const std::string& text) { diagnostic_line("telegram", text); }

std::string telegram_poller_kind_text(const Error& error) { return error.code + " " + error.message; }

void telegram_poller_audit(std::string kind, std::string summary, std::optional<Json> details) {
  channels::record_telegram_audit_event(std::move(kind), "warning", std::move(summary), std::move(details));
}

// One getUpdates under a lease of its own: the updates, or the failure the cycle waits after.
Result<std::vector<channels::TgUpdate>> telegram_poller_fetch(const std::string& token, std::int64_t offset,
                                                              std::stop_token stop) {
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(channels::telegram_error_from_tool_error(lease.error()));
  auto body = channels::telegram_get_updates(token, offset, kTelegramLongPollSecs, *lease, stop);
  if (!body) return fail(body.error());
  auto read = channels::read_tg_get_updates_result(*body);
  if (!read)
    return fail(channels::make_telegram_error("parse", "getUpdates parse: " + read.error().message +
                                                           "; raw=" + std::string(unicode::take_scalars(*body, 200))));
  if (!read->ok) {
    // Telegram can refuse inside a well-formed body, so ok is checked apart from the parse. The
    // error made here carries the code that telegram_poller_failure branches on, and any
    // retry_after travels in its details for the rate-limit wait.
    Error error = channels::telegram_error_kind(read->error_code, read->description.value_or("getUpdates failed"));
    if (read->retry_after) error.details = Json{{channels::kRetryAfterDetail, *read->retry_after}};
    return fail(std::move(error));
  }
  // The long poll may have taken many seconds, so the lease is checked again after it. When that
  // fails the fetched updates are dropped unhandled; the offset has not moved, so a later poll
  // asks for them again.
  if (auto held = foundation::check_outbound_lease(*lease); !held)
    return fail(channels::telegram_error_from_tool_error(held.error()));
  return std::move(read->result);
}

// A change that finds nothing to do: nothing is saved.
Error telegram_poller_unchanged() { return channels::make_telegram_error("unchanged", "nothing to change"); }

void telegram_poller_clear_competing_reader(TelegramPoller& poller, const channels::TelegramConfig& loaded) {
  // The flag in memory is false in a new poller, so the loaded configuration is looked at too: a
  // mark saved by an earlier run is also cleared. When neither shows one, the return below spares
  // a configuration update after every successful poll.
  const bool recorded = poller.competing_reader_recorded || loaded.competingReaderDetectedAt.has_value();
  poller.competing_reader_recorded = false;
  if (!recorded) return;
  bool cleared = false;
  static_cast<void>(channels::update_telegram_config([&](channels::TelegramConfig& fresh) -> Result<void> {
    // Looks at the fresh copy under the lock, since the mark may have gone since the cycle loaded
    // its own. `cleared` then stays false and nothing is logged.
    if (!fresh.competingReaderDetectedAt && !fresh.competingReaderDetail) return fail(telegram_poller_unchanged());
    fresh.competingReaderDetectedAt.reset();
    fresh.competingReaderDetail.reset();
    cleared = true;
    return {};
  }));
  if (cleared) telegram_poller_log("poller: polls succeeding again; competing reader is gone");
}

// Whether the update was carried on past the gate (a failure counts as carried: it did
// something before it failed).
bool telegram_poller_handle(TelegramPoller& poller, const std::string& token, const channels::TgUpdate& update) {
  if (poller.handled->contains(update.update_id)) return false;
  // Remembered before the handler runs, so an update whose handling fails is not tried again when
  // Telegram sends it once more. The price is that a failure is final for as long as the id is
  // kept.
  poller.handled->remember(update.update_id);
  auto handled = handle_telegram_update(token, update, poller.inbound);
  if (handled) return *handled == TelegramUpdateEnd::carried;
  const Error& error = handled.error();
  telegram_poller_log("inbound update " + std::to_string(update.update_id) +
                      " failed: " + telegram_poller_kind_text(error));
  // Separates a reply that reached the chat but has no receipt from a message that got no answer,
  // so the audit does not report a delivered reply as missing.
  const bool unrecorded = error.code == channels::kDeliveredUnrecordedCode;
  telegram_poller_audit(unrecorded ? "telegram.inbound.reply_unrecorded" : "telegram.inbound.failed",
                        unrecorded ? "Telegram reply delivered but its receipt was not recorded"
                                   : "Telegram inbound message was not answered",
                        Json{{"errorKind", error.code},
                             {"errorMessage", std::string(unicode::take_scalars(error.message, 240))},
                             {"updateIdSha256", sha256_hex_text(std::to_string(update.update_id))}});
  return true;
}

void telegram_poller_save_offset(std::int64_t update_id) {
  // Under the configuration's lock, so that a command's change made meanwhile (the channel
  // switched off, the bot disconnected) is never written over by the poller's copy.
  bool loaded = false;
  // `loaded` is set only when the callback runs, so the log line below is for a failure that came
  // before it, such as a configuration that could not be read.
  auto saved = channels::update_telegram_config([&](channels::TelegramConfig& fresh) -> Result<void> {
    loaded = true;
    fresh.lastUpdateId = update_id;
    return {};
  });
  if (!saved && !loaded)
    telegram_poller_log("poller: could not record update offset (" + telegram_poller_kind_text(saved.error()) +
                        "); leaving config untouched");
}

// The wait after a failed poll; none for a rejected token, which switches the channel off.
std::optional<std::chrono::seconds> telegram_poller_failure(TelegramPoller& poller, const Error& error) {
  // This default stays for errors no branch below recognises. Only the conflict branch keeps the
  // conflict count; the rate-limit and general branches set it to zero, which is what makes the
  // count one of consecutive conflicts.
  std::chrono::seconds wait = kTelegramFailureWait;
  if (error.code == channels::kTelegramAuthCode) {
    telegram_poller_log("poller: auth error (" + error.message + "); stopping");
    // The saved switch keeps later starts from polling until the channel is enabled again. This
    // poller ends through the empty return whether or not the save succeeded.
    static_cast<void>(channels::update_telegram_config([&](channels::TelegramConfig& fresh) -> Result<void> {
      fresh.enabled = false;
      fresh.disabledReason = error.message;
      fresh.disabledAt = unix_now_secs();
      return {};
    }));
    telegram_poller_audit("telegram.poller_self_disabled", "Telegram poller switched itself off: " + error.message,
                          std::nullopt);
    return std::nullopt;
  }
  if (error.code == channels::kTelegramConflictCode) {
    poller.conflicts = poller.conflicts == UINT32_MAX ? poller.conflicts : poller.conflicts + 1;
    // With a threshold of 3, the first two conflicts only wait 15 seconds each and the third
    // writes the mark, the log line and the audit event. The flag then keeps the fourth and later
    // ones from repeating them until a poll succeeds.
    if (poller.conflicts >= kTelegramConflictsToRecord && !poller.competing_reader_recorded) {
      poller.competing_reader_recorded = true;
      static_cast<void>(channels::update_telegram_config([&](channels::TelegramConfig& fresh) -> Result<void> {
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
  } else if (error.code == channels::kTelegramRateLimitedCode) {
    poller.conflicts = 0;
    const auto asked = channels::telegram_retry_after(error);
    // A wait of 0 would mean polling again at once, hence the lower bound of 1. Asked for 0 gives
    // 1, 45 gives 45, 900 gives 300, and no figure at all gives the default of 30.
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

}  // namespace

bool TelegramHandledUpdates::contains(std::int64_t update_id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(update_id);
}

void TelegramHandledUpdates::remember(std::int64_t update_id) {
  std::lock_guard lock(mutex_);
  ids_.insert(update_id);
}

TelegramHandledUpdates& telegram_handled_updates() {
  static TelegramHandledUpdates handled;
  return handled;
}

std::optional<std::chrono::seconds> run_telegram_poll_cycle(TelegramPoller& poller, std::stop_token stop) {
  auto config = channels::load_telegram_config();
  // An unreadable configuration is a reason to wait, not to end: the poller tries again in 5
  // seconds. Only a configuration that was read and says off, or names no bot, ends it on the next
  // line.
  if (!config) return kTelegramConfigWait;
  if (!config->enabled || !config->botUsername) return std::nullopt;
  auto token = channels::load_telegram_bot_token(*config->botUsername);
  if (!token) {
    telegram_poller_log("poller: token unavailable (" + telegram_poller_kind_text(token.error()) + "); pausing 30s");
    return kTelegramTokenWait;
  }
  // Telegram takes the offset as the first id wanted and forgets the updates below it. A saved 100
  // therefore asks from 101, and this must be saved only for updates already dealt with.
  const std::int64_t offset = config->lastUpdateId ? *config->lastUpdateId + 1 : 1;
  auto updates = telegram_poller_fetch(*token, offset, stop);
  if (!updates) {
    // The token is wiped on this path and again after the batch, so a new return added between the
    // two needs a wipe of its own.
    secure_wipe(*token);
    return telegram_poller_failure(poller, updates.error());
  }
  poller.conflicts = 0;
  telegram_poller_clear_competing_reader(poller, *config);
  // A stop ends the batch between updates: those not reached keep the offset where it is and are
  // fetched again by the next poller. A restart at worst drops some strangers again, never
  // carries an owner's update twice.
  std::optional<std::int64_t> unsaved;
  for (const auto& update : *updates) {
    if (stop.stop_requested()) break;
    unsaved = update.update_id;
    if (telegram_poller_handle(poller, *token, update)) {
      // The offset covers every id below it, so this save also settles the drops that came earlier
      // in the batch. For 11 dropped, 12 carried, 13 and 14 dropped, 12 is written here and 14
      // after the loop: two writes for four updates.
      telegram_poller_save_offset(update.update_id);
      unsaved.reset();
    }
  }
  if (unsaved) telegram_poller_save_offset(*unsaved);
  secure_wipe(*token);
  record_telegram_drop_summary(poller.inbound);
  return std::chrono::seconds(0);
}

void run_telegram_poller(TelegramInbound inbound, std::stop_token stop) {
  telegram_poller_log("poller starting");
  TelegramPoller poller;
  poller.inbound = std::move(inbound);
  while (!stop.stop_requested()) {
    const auto wait = run_telegram_poll_cycle(poller, stop);
    if (!wait) break;
    // A sleep that returns false ends the loop, so a stop need not sit out a wait of up to 300
    // seconds.
    if (wait->count() > 0 && !platform::sleep_for(*wait, stop)) break;
  }
  telegram_poller_log("poller exited");
  // Cleared last, after the final cycle and log line, so a new start cannot overlap with this
  // poller's work.
  g_telegram_poller_running.store(false);
}

void start_telegram_poller(TelegramInbound inbound) {
  auto config = channels::load_telegram_config();
  if (!config) {
    telegram_poller_log("start: load_config failed (" + telegram_poller_kind_text(config.error()) + "); skipping");
    return;
  }
  if (!config->botUsername || !config->enabled) return;
  // The exchange lets exactly one of several simultaneous starts through. The checks that can
  // refuse stand before it, so they have no claim to undo.
  if (g_telegram_poller_running.exchange(true)) {
    telegram_poller_log("poller already running");
    return;
  }
  // The channel is enabled again here, so the reason and time left by an earlier switch-off no
  // longer hold.
  if (config->disabledReason) {
    static_cast<void>(channels::update_telegram_config([](channels::TelegramConfig& again) -> Result<void> {
      again.disabledReason.reset();
      again.disabledAt.reset();
      return {};
    }));
  }
  TelegramPollerTask& task = telegram_poller_task();
  std::lock_guard lock(task.mutex);
  // The poller that ran before has cleared the flag on its way out; its handle goes now.
  task.handle = platform::spawn_blocking(
      "telegram-poller",
      [inbound = std::move(inbound)](std::stop_token stop) mutable { run_telegram_poller(std::move(inbound), stop); });
  // Without a task nothing else would clear the flag, and each later start would report a poller
  // already running.
  if (!task.handle.valid()) {
    telegram_poller_log("the poller task did not start");
    g_telegram_poller_running.store(false);
  }
}

void stop_telegram_poller() {
  platform::TaskHandle handle;
  {
    TelegramPollerTask& task = telegram_poller_task();
    std::lock_guard lock(task.mutex);
    // Taken out under the lock but joined outside it, so the mutex is not held while the poller
    // finishes its current update. The poller's own task must not call this, as it would wait for
    // itself.
    handle = std::move(task.handle);
  }
  if (!handle.valid()) return;
  handle.request_stop();
  handle.join();
}

bool telegram_poller_running() { return g_telegram_poller_running.load(); }

void install_telegram_poller() {
  channels::telegram_poller_slot().put([] { start_telegram_poller(); });
}

}  // namespace zorvik::telegram
