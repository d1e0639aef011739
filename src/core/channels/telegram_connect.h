// Connecting a Telegram bot and the channel's status view: a pasted token is normalised and
// checked with Telegram's getMe before anything is stored, kept in the credential store only,
// and the configuration changed under its lock; the old bot's credential goes only once the new
// configuration is saved. Used by the page commands, `channels.connect` and the Telegram tools.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/slot.h"
#include "core/channels/channel_spec.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"

namespace zorvik::channels {

// What the pages and the assistant see of the channel; never the owner's user id, the binding
// generation or the pairing counters.
struct TelegramStatus {
  std::optional<std::string> botUsername;
  std::optional<std::uint64_t> botId;
  std::optional<std::int64_t> ownerChatId;
  bool enabled = false;
  bool paired = false;
  bool awaitingPairingCode = false;
  std::optional<std::string> disabledReason;
  std::optional<std::uint64_t> disabledAtSecs;
  bool competingReaderDetected = false;
  bool legacyTokenRejected = false;
};
TelegramStatus telegram_status_from_config(const TelegramConfig& config);
// The ten keys in the order above, absent values null.
OrderedJson telegram_status_json(const TelegramStatus& status);

// The token pasted alone, after "bot", or inside a Bot API address ("https://.../bot<token>/getMe"),
// trimmed. "invalid" "bot_token is empty", or "invalid" with the guidance to paste the whole
// token from @BotFather when the shape is wrong.
Result<std::string> normalize_telegram_token(std::string_view pasted);

// One getMe under a lease of its own: the bot, or the client's error; "parse" "getMe parse: ...;
// raw=<first 200 characters>", "auth" for ok false, "upstream" "getMe returned no user".
Result<TgUser> telegram_get_me(std::string_view token);

// Normalises and checks the token, stores it under the bot's username, changes the configuration
// (a new bot unpairs and forgets the old owner's history; the same bot keeps its pairing and read
// position, a paired owner getting a new binding generation) and starts the poller through
// `control` (none: no poller starts).
Result<TelegramStatus> connect_telegram(std::string_view pasted_token, ChannelControl* control);

}  // namespace zorvik::channels
