// The Telegram row of the channel runtime: getUpdates long-polled a batch of at most a hundred at
// a time, the last update finished with recorded in the configuration, the wait chosen after each
// kind of failure, another process long-polling the same bot noticed, and the channel switched off
// when Telegram rejects the token. Its gate is the one between the open Telegram network and the
// assistant: only private messages from the paired owner pass it; anyone else is dropped and
// audited, and while no owner is paired the bot answers only the pairing exchange (plain sends
// under an outbound lease). Every reply to the owner is the leased owner reply.
//
// A stranger can send without limit, and each drop would write a log line and an audit event
// (which may start an upload): per chat and drop kind at most one of each is written a minute,
// the next carrying how many were held back. Strangers can also come from any number of chats:
// across them at most kTelegramDropEventsPerWindow drops a minute are written one by one, and the
// rest are counted into one summary a minute, written after a batch. The pairing hint and
// greeting go at most once a minute per chat, and a sender that used its wrong codes gets nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/channels/channel_spec.h"
#include "core/channels/telegram_api.h"

namespace zorvik::channels {

inline constexpr std::uint32_t kTelegramLongPollSecs = 30;
inline constexpr std::chrono::seconds kTelegramConfigWait{5};
inline constexpr std::chrono::seconds kTelegramTokenWait{30};
inline constexpr std::chrono::seconds kTelegramConflictWait{15};
inline constexpr std::chrono::seconds kTelegramRateLimitDefault{30};
inline constexpr std::chrono::seconds kTelegramRateLimitMax{300};
inline constexpr std::chrono::seconds kTelegramFailureWait{5};
inline constexpr std::uint32_t kTelegramConflictsToRecord = 3;
inline constexpr std::size_t kTelegramHandledIdsKept = 512;

inline constexpr std::uint64_t kTelegramDropWindowMs = 60'000;
inline constexpr std::size_t kTelegramDropWindowsKept = 4096;
inline constexpr std::uint64_t kTelegramDropEventsPerWindow = 10;
inline constexpr std::string_view kTelegramDropSummaryKind = "telegram.dropped_summary";

// Which drops of which chat are written now. Thread-safe; its memory is bounded: past
// kTelegramDropWindowsKept chats and kinds, windows that have passed go first, then the oldest.
class TelegramDropLimiter {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds, never going back
  explicit TelegramDropLimiter(Clock now_ms = {});

  struct Admission {
    bool write = false;
    std::uint64_t suppressed = 0;  // drops held back since the last written one
  };
  // The chat's own window alone: for the pairing replies.
  Admission admit(std::int64_t chat_id, std::string_view kind);
  // A drop: the chat's window, then the window across chats. A drop that either holds back is
  // counted once: in the chat's next written drop, or in the summary.
  Admission admit_drop(std::int64_t chat_id, std::string_view kind);

  struct Summary {
    std::uint64_t dropped = 0;
    std::map<std::string, std::uint64_t, std::less<>> by_kind;
  };
  // The drops held back across chats, when there are some and no summary was taken in the last
  // kTelegramDropWindowMs; they are then forgotten here.
  std::optional<Summary> take_summary();

 private:
  struct Window {
    std::uint64_t written_at_ms = 0;
    std::uint64_t suppressed = 0;
  };
  void make_room(std::uint64_t now);
  Admission admit_locked(std::int64_t chat_id, std::string_view kind, std::uint64_t now);

  std::mutex mutex_;
  Clock now_ms_;
  std::map<std::pair<std::int64_t, std::string>, Window, std::less<>> windows_;
  // Across chats: the drops written in the window that began at `across_from_ms`.
  std::uint64_t across_from_ms_ = 0;
  std::uint64_t across_written_ = 0;
  Summary held_;
  std::optional<std::uint64_t> summarised_at_ms_;
};
// The process's limiter, shared by every poller this process runs.
TelegramDropLimiter& telegram_drop_limiter();

// What the row keeps from one batch to the next.
struct TelegramChannelState {
  TelegramDropLimiter* limiter = &telegram_drop_limiter();
  std::uint32_t conflicts = 0;  // in a row, saturating
  bool competing_reader_recorded = false;
};

inline constexpr std::string_view kTelegramNoCodeText =
    "Open Quillmere on your computer and ask your agent to call channels.pair for Telegram, then send the code it "
    "shows here.";
inline constexpr std::string_view kTelegramGreetingText =
    "Hi \xF0\x9F\x91\x8B open Quillmere and ask your agent to call channels.pair for Telegram. Send me the 6-digit "
    "code it shows. Just the six digits is easiest, but I'll find them in a longer message too.";
inline constexpr std::string_view kTelegramCodeRetiredText =
    "\xE2\x9C\x97 That code is wrong, and this code has now been guessed at from enough different accounts that I've "
    "retired it. Quillmere Studio can mint a fresh one: ask your agent to call channels.pair for Telegram, then send "
    "me the code it shows.";
inline constexpr std::string_view kTelegramTriesUsedText =
    "\xE2\x9C\x97 Still not the current code, and this chat has used all its tries for it. Open Quillmere and ask "
    "your agent to call channels.pair for Telegram; send me the fresh code it shows. A new code gives this chat a "
    "clean slate.";
// "✗ That's not the current code. ... <n> more tries from this chat."
std::string telegram_wrong_code_text(std::uint32_t tries_left);
// "✓ Paired. ..." with the account sentence when a sender was bound, else the chat sentence.
std::string telegram_paired_text(bool account_bound);

// The row; `state` is the test's own when given.
ChannelSpec telegram_channel_spec(std::shared_ptr<TelegramChannelState> state = {});

// One update through the gate: dropped, a pairing step carried, or the owner's message.
Result<ChannelGate> telegram_gate(std::string_view token, const TgUpdate& update, TelegramDropLimiter& limiter);

// The summary of the drops held back across chats, as its log line and audit event, when the
// limiter has one due.
void record_telegram_drop_summary(TelegramDropLimiter& limiter);

}  // namespace zorvik::channels
