// The Telegram row of the channel runtime: getUpdates long-polled a batch of at most a hundred at
// a time, the last update finished with recorded in the configuration, the wait chosen after each
// kind of failure, another process long-polling the same bot noticed, and the channel switched off
// when Telegram rejects the token. Its gate is the one between the open Telegram network and the
// assistant: only private messages from the paired owner pass it; anyone else is dropped and
// audited, and while no owner is paired the bot answers only the pairing exchange (plain sends
// under an outbound lease). Every reply to the owner is the leased owner reply.
//
// The strangers' drops are written or held back by the runtime's limiter for the row
// (drop_limiter.h); the pairing hint and greeting go at most once a minute per chat through the same
// limiter, and a sender that used its wrong codes gets nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr std::string_view kTelegramDropSummaryKind = "telegram.dropped_summary";

// What the row keeps from one batch to the next.
struct TelegramChannelState {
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

// One update through the gate: dropped (a stranger's with its drop), a pairing step carried, or
// the owner's message. The limiter bounds the pairing replies.
Result<ChannelGate> telegram_gate(std::string_view token, const TgUpdate& update, ChannelDropLimiter& limiter);

}  // namespace zorvik::channels
