// The Telegram Bot API client: every call to Telegram goes through `telegram_api_call`, which
// sends it by the pinned HTTPS road to Telegram's own origin and turns every failure into a
// Telegram error whose kind the callers act on, with the bot token cut out of every text that
// leaves it. On top of it: the sender that cleans the model's control markup from a text and
// cuts it into pieces Telegram accepts, the sender to the paired owner, and the readers of the
// Bot API answers the system reads. The client keeps no state; every call runs under the
// caller's outbound lease, so the emergency stop ends it between pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/channels/telegram.h"
#include "core/foundation/outbound_lease.h"

namespace zorvik::channels {

// The Bot API's records, as far as the system reads them.
struct TgUser {
  std::int64_t id = 0;
  std::optional<std::string> username;
  std::optional<std::string> first_name;
};
struct TgChat {
  std::int64_t id = 0;
  std::optional<std::string> type;
  std::optional<std::string> username;
  std::optional<std::string> first_name;
};
struct TgMessage {
  std::int64_t message_id = 0;
  std::optional<TgUser> from;
  TgChat chat;
  std::optional<std::string> text;
};
struct TgUpdate {
  std::int64_t update_id = 0;
  std::optional<TgMessage> message;
};
struct TgGetUpdatesResult {
  bool ok = false;
  std::vector<TgUpdate> result;
  std::optional<std::int64_t> error_code;
  std::optional<std::string> description;
  std::optional<std::uint64_t> retry_after;  // of `parameters`
};
struct TgGetMeResult {
  bool ok = false;
  std::optional<TgUser> result;
  std::optional<std::string> description;
};
// A listed key given twice, of the wrong type, or a required key missing makes the answer
// unreadable ("parse"); a null counts as absent except for `message_id`.
Result<TgGetUpdatesResult> read_tg_get_updates_result(std::string_view body);
Result<TgGetMeResult> read_tg_get_me_result(std::string_view body);

// The bounds of every call.
inline constexpr std::uint64_t kTelegramMaxRequestBody = 1 << 20;
inline constexpr std::uint64_t kTelegramMaxResponseBody = 4 << 20;
inline constexpr std::uint64_t kTelegramMaxHeaderBytes = 32 << 10;
inline constexpr std::uint64_t kTelegramMaxRequestHeaders = 32;
inline constexpr std::uint64_t kTelegramMaxResponseHeaders = 64;

// One call: `method` is the method name and, for a query-form call, its query ("getMe",
// "getUpdates?offset=..."). With a JSON body it is a POST, otherwise a GET. A 2xx answer's body
// is the result (decoded as UTF-8, invalid sequences replaced); any other answer is the error of
// `telegram_error_kind` with Telegram's error_code (else the status) and description (else
// "Telegram API returned HTTP <status>"), the rejected-token guidance for "auth", and the wait of
// `parameters.retry_after`. A failure of the road or the lease keeps its code. The token appears in
// no text that leaves here: it reads "<redacted>". `stop` abandons the call (a poller ending).
Result<std::string> telegram_api_call(std::string_view token, std::string_view method,
                                      std::optional<std::string> json_body, std::uint32_t deadline_secs,
                                      foundation::OutboundLease& lease, std::stop_token stop = {});

// The text with the token, as sent and with its colon escaped, replaced by "<redacted>" (so
// "/bot<token>" reads "/bot<redacted>"). Every text built from an answer or a failure passes it.
std::string redact_telegram_token(std::string text, std::string_view token);

// 401 and 403 "auth", 409 "conflict", 429 "rate_limited", other codes to 499 "auth" when the
// message holds "unauthorized" (any case) else "upstream", 500 and above "upstream"; without a
// code "auth" or "upstream" by the message alone. The message is kept; no wait.
TelegramError telegram_error_kind(std::optional<std::int64_t> code, std::string message);

// Removes the model's control markup ("to=functions.<name>", "<|...|>"), collapses white space
// within each line and trims the text. Every channel's sender applies it before it sends.
std::string strip_control_markup(std::string_view text);

inline constexpr std::size_t kTelegramPieceChars = 4000;
inline constexpr std::string_view kMarkupOnlyText = "(agent emitted only control markup; suppressed)";
// The pieces a text is sent in: at most 4000 characters each, cut after the last blank line, line
// feed or blank of a window when that lies more than 1000 bytes in, else at the window's end.
std::vector<std::string> telegram_message_pieces(std::string_view text);

// Cleans the text, cuts it and sends the pieces in order, one sendMessage each, checking the
// lease before the first and after every piece; the first failure ends it (earlier pieces stay
// delivered).
Result<void> telegram_send_message(std::string_view token, std::int64_t chat_id, std::string_view text,
                                   foundation::OutboundLease& lease);
// The same under a lease of its own.
Result<void> telegram_send_text(std::string_view token, std::int64_t chat_id, std::string_view text);

struct TelegramOwnerDelivery {
  std::int64_t chat_id = 0;
  std::uint64_t chars = 0;  // of the text as given, in Unicode scalar values
};
// Refused with "not_paired", "disabled" or "invalid" (with guidance naming the channel tools)
// unless the channel is paired, enabled and connected; then the bot's token is read and the text
// sent to the owner's chat. Changes nothing.
Result<TelegramOwnerDelivery> telegram_send_to_owner(std::string_view text);

// The most updates one getUpdates hands over (the Bot API's own ceiling): a flood is read in
// pieces, so that the update after it waits for at most one more piece.
inline constexpr std::uint32_t kTelegramUpdatesPerBatch = 100;

// getUpdates from `offset`, at most kTelegramUpdatesPerBatch, long-polling up to `timeout_secs`;
// the answer's body.
Result<std::string> telegram_get_updates(std::string_view token, std::int64_t offset, std::uint32_t timeout_secs,
                                         foundation::OutboundLease& lease, std::stop_token stop = {});

}  // namespace zorvik::channels
