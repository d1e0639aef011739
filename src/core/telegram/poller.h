// The one task that reads the bot's inbound traffic: it long-polls getUpdates a batch of at most
// a hundred at a time, hands each update to the inbound handler strictly one after the other,
// and records in the configuration the id of the last update it has finished with: right after
// an update carried past the gate, and once at the end of the batch for the drops before it,
// so that a flood of strangers costs one write a batch. After each batch it writes the summary
// of the drops held back across chats, when one is due. Around that it chooses its wait after
// each kind of failure, notices another process long-polling the same bot, and switches the
// channel off when Telegram rejects the token. At most one runs per process.
//
// Handling is at-least-once by the offset alone: an offset that could not be saved brings the
// same update back (after a restart, a batch's drops too). So the poller also remembers the
// exact ids it handled in this process (not a high-water mark: Telegram may start its ids again
// at a random value) and never hands the same one over twice, and the owner's request is never
// run twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/recent_set.h"
#include "core/telegram/inbound.h"

namespace zorvik::telegram {

inline constexpr std::uint32_t kTelegramLongPollSecs = 30;
inline constexpr std::chrono::seconds kTelegramConfigWait{5};
inline constexpr std::chrono::seconds kTelegramTokenWait{30};
inline constexpr std::chrono::seconds kTelegramConflictWait{15};
inline constexpr std::chrono::seconds kTelegramRateLimitDefault{30};
inline constexpr std::chrono::seconds kTelegramRateLimitMax{300};
inline constexpr std::chrono::seconds kTelegramFailureWait{5};
inline constexpr std::uint32_t kTelegramConflictsToRecord = 3;
inline constexpr std::size_t kTelegramHandledIdsKept = 512;

// The ids of the updates handled, the newest kTelegramHandledIdsKept. Thread-safe.
class TelegramHandledUpdates {
 public:
  bool contains(std::int64_t update_id) const;
  void remember(std::int64_t update_id);

 private:
  mutable std::mutex mutex_;
  RecentSet<std::int64_t> ids_{kTelegramHandledIdsKept};
};
// The process's memory, kept across the pollers it runs.
TelegramHandledUpdates& telegram_handled_updates();

// The state of one running poller.
struct TelegramPoller {
  std::uint32_t conflicts = 0;  // in a row, saturating
  bool competing_reader_recorded = false;
  TelegramHandledUpdates* handled = &telegram_handled_updates();
  TelegramInbound inbound;
};

// One cycle: the configuration and token read afresh, one getUpdates under a lease, each update
// handled and its offset saved. The wait it chose before the next cycle (zero: at once), or none
// when the poller is to end (the channel off or without a bot, or the token rejected).
std::optional<std::chrono::seconds> run_telegram_poll_cycle(TelegramPoller& poller, std::stop_token stop = {});

// The cycles with their waits until the poller ends or `stop` is asked; clears the running flag
// on every exit.
void run_telegram_poller(TelegramInbound inbound = {}, std::stop_token stop = {});

// Starts the poller as a named task whose handle the area keeps, when the channel is connected
// and enabled and no poller runs; never fails (problems are logged).
void start_telegram_poller(TelegramInbound inbound = {});
// Asks the running poller to end, and waits for it.
void stop_telegram_poller();
bool telegram_poller_running();

// Puts the poller's start in the channels' slot, so that connecting the bot, switching the
// channel on and the start-up containment start it. The application does this when it starts.
void install_telegram_poller();

}  // namespace zorvik::telegram
