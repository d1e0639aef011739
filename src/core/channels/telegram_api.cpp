/*
 * Sends the channel's requests to the Telegram Bot API under an outbound lease and reads the
 * answers. The send functions meet in telegram_send_message, which cleans the text, cuts it into
 * pieces and makes one request per piece; telegram_get_updates shares the same telegram_api_call.
 * That call puts the token into the URL, wipes the copies afterwards and takes the token out of
 * error messages. It returns a 2xx body as raw text for the readers here, and turns another status
 * into an error whose kind is worked out by refusal_of.
 */
#include "core/channels/telegram_api.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/foundation/service_config.h"
#include "core/web/outbound_request.h"
#include "core/web/pinned_exchange.h"

namespace zorvik::channels {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

void replace_every(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // cannot make the loop run for ever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string redacted(std::string text, std::string_view token) {
  if (token.empty()) return text;
  replace_every(text, token, kRedacted);
  // A URL quoted in a message may hold the colon percent-encoded in either case, so the token
  // 12:ab is also looked for as 12%3Aab and 12%3aab. A token without a colon gives the same text
  // again and is skipped.
  for (std::string_view escape : {"%3A", "%3a"}) {
    std::string escaped(token);
    replace_every(escaped, ":", escape);
    if (escaped != token) replace_every(text, escaped, kRedacted);
  }
  return text;
}

Error redacted_error(const Error& error, std::string_view token) {
  return make_telegram_error(error.code, redacted(error.message, token));
}

web::OutboundBounds telegram_bounds(std::uint32_t deadline_secs) {
  web::OutboundBounds bounds;
  bounds.time_limit = std::chrono::seconds(deadline_secs);
  bounds.max_request_body = kTelegramMaxRequestBody;
  bounds.max_response_body = kTelegramMaxResponseBody;
  bounds.max_header_bytes = kTelegramMaxHeaderBytes;
  bounds.max_request_headers = kTelegramMaxRequestHeaders;
  bounds.max_response_headers = kTelegramMaxResponseHeaders;
  bounds.max_redirects = 0;
  return bounds;
}

bool contains_unauthorized(std::string_view message) {
  return unicode::ascii_lower(message).find("unauthorized") != std::string::npos;
}

constexpr std::string_view kRejectedTokenTail =
    "). Copy it again from @BotFather (/mybots \xE2\x86\x92 your bot \xE2\x86\x92 API Token) and paste the whole "
    "`<id>:<hash>` string; if you revoked it there, use the new one.";

Result<std::optional<std::uint64_t>> read_retry_after(const Json& value) {
  auto parameters = value.find("parameters");
  if (parameters == value.end() || parameters->is_null()) return std::optional<std::uint64_t>();
  if (!parameters->is_object()) return fail(tool_error_parse("invalid type for field `parameters`"));
  return json_field::optional_u64(*parameters, "retry_after");
}

// The error of an answer that is not 2xx. A body that does not read counts as one without keys.
Error refusal_of(std::uint16_t status, std::string_view body) {
  std::optional<std::int64_t> code;
  std::optional<std::string> description;
  std::optional<std::uint64_t> retry_after;
  if (auto parsed = parse_json_strict(body); parsed && parsed->is_object()) {
    auto read_code = json_field::optional_i64(*parsed, "error_code");
    auto read_description = json_field::optional_string(*parsed, "description");
    auto read_wait = read_retry_after(*parsed);
    // The three are used together or not at all: when only the wait cannot be read, a 429 still
    // becomes "rate_limited" from the HTTP status, but with the general message and no wait.
    if (read_code && read_description && read_wait) {
      code = *read_code;
      description = std::move(*read_description);
      retry_after = *read_wait;
    }
  }
  std::string message = description ? std::move(*description) : "Telegram API returned HTTP " + std::to_string(status);
  // The body's own code goes before the HTTP status. The kind is worked out from the bare message,
  // before the token advice is wrapped round it.
  Error error = telegram_error_kind(code.value_or(status), std::move(message));
  if (error.code == kTelegramAuthCode)
    error.message = "Telegram rejected this bot token (" + error.message + std::string(kRejectedTokenTail);
  if (retry_after) error.details = Json{{kRetryAfterDetail, *retry_after}};
  return error;
}

Error lease_error(const Error& error) { return telegram_error_from_tool_error(error); }

// The text without trailing Unicode white space.
std::string_view trim_end(std::string_view text) {
  // Scans forwards because a white space character can be longer than one byte; end is the offset
  // just past the last other character. For "ab" and two spaces it stops at 2, and for white space
  // alone it stays 0, which gives an empty text.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t scalar = unicode::next_scalar(text, pos);
    if (!unicode::is_white_space(scalar)) end = pos;
  }
  return text.substr(0, end);
}

// Readers of the Bot API's records.
Result<TgUser> read_user(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("a user is not an object"));
  TgUser user;
  user.id = ZORVIK_TRY(json_field::i64(value, "id"));
  user.username = ZORVIK_TRY(json_field::optional_string(value, "username"));
  user.first_name = ZORVIK_TRY(json_field::optional_string(value, "first_name"));
  return user;
}

Result<TgChat> read_chat(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("a chat is not an object"));
  TgChat chat;
  chat.id = ZORVIK_TRY(json_field::i64(value, "id"));
  chat.type = ZORVIK_TRY(json_field::optional_string(value, "type"));
  chat.username = ZORVIK_TRY(json_field::optional_string(value, "username"));
  chat.first_name = ZORVIK_TRY(json_field::optional_string(value, "first_name"));
  return chat;
}

Result<TgMessage> read_message(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("a message is not an object"));
  TgMessage message;
  // Unlike the other optional keys, a null message_id is not an absent one.
  if (value.contains("message_id")) message.message_id = ZORVIK_TRY(json_field::i64(value, "message_id"));
  if (auto from = value.find("from"); from != value.end() && !from->is_null())
    message.from = ZORVIK_TRY(read_user(*from));
  const Json* chat = ZORVIK_TRY(json_field::require(value, "chat"));
  message.chat = ZORVIK_TRY(read_chat(*chat));
  message.text = ZORVIK_TRY(json_field::optional_string(value, "text"));
  return message;
}

Result<TgUpdate> read_update(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("an update is not an object"));
  TgUpdate update;
  update.update_id = ZORVIK_TRY(json_field::i64(value, "update_id"));
  // An update without a message is kept, so that its update_id still reaches the caller.
  if (auto message = value.find("message"); message != value.end() && !message->is_null())
    update.message = ZORVIK_TRY(read_message(*message));
  return update;
}

}  // namespace

std::string redact_telegram_token(std::string text, std::string_view token) { return redacted(std::move(text), token); }

Result<TgGetUpdatesResult> read_tg_get_updates_result(std::string_view body) {
  auto parsed = ZORVIK_TRY(parse_json_strict(body));
  if (!parsed.is_object()) return fail(tool_error_parse("the answer is not an object"));
  TgGetUpdatesResult out;
  out.ok = ZORVIK_TRY(json_field::boolean(parsed, "ok"));
  // One update that does not read fails the whole answer, so the caller gets no part of the batch.
  if (const Json* list = ZORVIK_TRY(json_field::optional_array(parsed, "result")))
    for (const Json& item : *list) out.result.push_back(ZORVIK_TRY(read_update(item)));
  out.error_code = ZORVIK_TRY(json_field::optional_i64(parsed, "error_code"));
  out.description = ZORVIK_TRY(json_field::optional_string(parsed, "description"));
  out.retry_after = ZORVIK_TRY(read_retry_after(parsed));
  return out;
}

Result<TgGetMeResult> read_tg_get_me_result(std::string_view body) {
  auto parsed = ZORVIK_TRY(parse_json_strict(body));
  if (!parsed.is_object()) return fail(tool_error_parse("the answer is not an object"));
  TgGetMeResult out;
  out.ok = ZORVIK_TRY(json_field::boolean(parsed, "ok"));
  // ok and result are read independently; a caller has to test both, since an answer may say ok
  // and hold no user.
  if (auto result = parsed.find("result"); result != parsed.end() && !result->is_null())
    out.result = ZORVIK_TRY(read_user(*result));
  out.description = ZORVIK_TRY(json_field::optional_string(parsed, "description"));
  return out;
}

Result<std::string> telegram_api_call(std::string_view token, std::string_view method,
                                      std::optional<std::string> json_body, std::uint32_t deadline_secs,
                                      foundation::OutboundLease& lease, std::stop_token stop) {
  std::string url = foundation::kTelegramApiOrigin;
  // The method goes in unescaped, so it can carry a query string, as in telegram_get_updates; the
  // caller must encode it.
  url.append("/bot").append(token).append("/").append(method);
  web::OutboundRequest request =
      json_body ? web::outbound_body_json_owned(url, {}, std::move(*json_body)) : web::outbound_body_raw(url);
  auto response = web::outbound_with_total_deadline(request, telegram_bounds(deadline_secs), lease, stop);
  // The wipes come straight after the exchange, before the first return, so that they also cover a
  // failed request.
  secure_wipe(url);
  secure_wipe(request.url);
  if (request.body) secure_wipe(*request.body);
  if (!response) return fail(redacted_error(response.error(), token));
  if (response->final_url.size() > 0) secure_wipe(response->final_url);
  for (auto& hop : response->hops) {
    secure_wipe(hop.canonical_url);
    secure_wipe(hop.path_and_query);
    secure_wipe(hop.endpoint_key);
  }
  // Checked again because the lease may have ended during the exchange. A 2xx answer is then
  // dropped, so a call that fails here may still have taken effect at Telegram.
  if (auto checked = foundation::check_outbound_lease(lease); !checked) return fail(lease_error(checked.error()));
  std::string body = unicode::to_valid_utf8(response->body);
  if (response->status >= 200 && response->status <= 299) return body;
  Error error = refusal_of(response->status, body);
  // The description comes from the answer and could repeat the token. Only the message is
  // replaced, as redacted_error would lose the wait that refusal_of put into the details.
  error.message = redacted(std::move(error.message), token);
  return fail(std::move(error));
}

TelegramError telegram_error_kind(std::optional<std::int64_t> code, std::string message) {
  std::string_view kind = "upstream";
  if (code) {
    // The number decides first, and the text only for other codes up to 499: 400 with
    // "Unauthorized" is "auth", 502 with the same word stays "upstream". Without a code the text
    // decides alone.
    if (*code == 401 || *code == 403)
      kind = "auth";
    else if (*code == 409)
      kind = "conflict";
    else if (*code == 429)
      kind = "rate_limited";
    else if (*code <= 499 && contains_unauthorized(message))
      kind = "auth";
  } else if (contains_unauthorized(message)) {
    kind = "auth";
  }
  return make_telegram_error(kind, std::move(message));
}

// Works in two passes: the first drops control marks, the second tidies the white space line by
// line and keeps the line breaks. "to=functions.send_x hi  there" becomes "hi there".
std::string strip_control_markup(std::string_view text) {
  constexpr std::string_view kFunctionMark = "to=functions.";
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(kFunctionMark)) {
      at += kFunctionMark.size();
      while (at < text.size()) {
        const char c = text[at];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) break;
        ++at;
      }
      continue;
    }
    if (text.substr(at).starts_with("<|")) {
      // Searching from at + 2 keeps the bar of "<|" from closing itself in "<|>". A mark without
      // an end stays as ordinary text; one with an end is removed with everything between, line
      // breaks included.
      if (const auto close = text.find("|>", at + 2); close != std::string_view::npos) {
        at = close + 2;
        continue;
      }
    }
    // The marks are ASCII, so copying byte by byte never splits a character differently.
    cleaned.push_back(text[at++]);
  }
  std::string out;
  std::size_t line_start = 0;
  while (true) {
    const std::size_t line_end = cleaned.find('\n', line_start);
    const std::string_view line = std::string_view(cleaned).substr(
        line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
    bool first = true;
    for (std::string_view part : unicode::split_white_space(line)) {
      if (part.empty()) continue;
      if (!first) out.push_back(' ');
      out.append(part);
      first = false;
    }
    if (line_end == std::string::npos) break;
    out.push_back('\n');
    line_start = line_end + 1;
  }
  return std::string(unicode::trim_white_space(out));
}

std::vector<std::string> telegram_message_pieces(std::string_view text) {
  if (unicode::count_scalars(text) <= kTelegramPieceChars) return {std::string(text)};
  constexpr std::size_t kMinCutBytes = 1000;
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (true) {
    if (unicode::count_scalars(rest) <= kTelegramPieceChars) {
      if (!unicode::trim_white_space(rest).empty()) pieces.emplace_back(rest);
      break;
    }
    const std::string_view window = unicode::take_scalars(rest, kTelegramPieceChars);
    std::size_t cut = window.size();
    // Gives the cut just behind the last such mark in the window, unless the cut would be at 1000
    // bytes or fewer: a blank line found at byte 998 ends at 1000 and is refused, one at 999 ends
    // at 1001 and is taken.
    const auto after = [&](std::string_view mark) -> std::optional<std::size_t> {
      const auto found = window.rfind(mark);
      if (found == std::string_view::npos || found + mark.size() <= kMinCutBytes) return std::nullopt;
      return found + mark.size();
    };
    // A paragraph break wins over a later line break, and that over a later space. Without any of
    // them the cut falls at the end of the window.
    if (auto point = after("\n\n"))
      cut = *point;
    else if (auto line = after("\n"))
      cut = *line;
    else if (auto blank = after(" "))
      cut = *blank;
    if (const std::string_view piece = trim_end(rest.substr(0, cut)); !piece.empty()) pieces.emplace_back(piece);
    // The cut is the whole window or more than 1000 bytes, so the rest shrinks each round and the
    // loop ends. Line breaks at the start of the next piece are dropped, spaces there are kept.
    rest.remove_prefix(cut);
    while (rest.starts_with('\n')) rest.remove_prefix(1);
  }
  return pieces;
}

Result<void> telegram_send_message(std::string_view token, std::int64_t chat_id, std::string_view text,
                                   foundation::OutboundLease& lease) {
  if (auto checked = foundation::check_outbound_lease(lease); !checked) return fail(lease_error(checked.error()));
  std::string cleaned = strip_control_markup(text);
  // A text of nothing but marks or white space would be sent empty, so a fixed text takes its
  // place; one that was empty from the start stays so.
  if (cleaned.empty() && !text.empty()) cleaned = kMarkupOnlyText;
  // The pieces go out in order, each with its own 15 seconds. When one fails the rest are not
  // sent, but those before it have been, so sending the text again repeats them.
  for (const std::string& piece : telegram_message_pieces(cleaned)) {
    OrderedJson body = OrderedJson::object();
    body["chat_id"] = chat_id;
    body["disable_web_page_preview"] = true;
    body["text"] = piece;
    ZORVIK_TRY(telegram_api_call(token, "sendMessage", json_text(body), 15, lease));
    if (auto checked = foundation::check_outbound_lease(lease); !checked) return fail(lease_error(checked.error()));
  }
  return {};
}

Result<void> telegram_send_text(std::string_view token, std::int64_t chat_id, std::string_view text) {
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(lease_error(lease.error()));
  return telegram_send_message(token, chat_id, text, *lease);
}

Result<TelegramOwnerDelivery> telegram_send_to_owner(std::string_view text) {
  // The lease comes first, so a refused lease is reported before the configuration is looked at.
  // The load below may itself write the file for a binding back-fill.
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(lease_error(lease.error()));
  const TelegramConfig config = ZORVIK_TRY(load_telegram_config());
  if (!config.ownerChatId)
    return fail(telegram_error_text(
        "not_paired",
        "Telegram is not paired. Call channels.pair for telegram, give the code to the user to send to the bot in a "
        "Telegram direct message, then call channels.list to confirm pairing."));
  if (!config.enabled)
    return fail(telegram_error_text("disabled",
                                    "Telegram is disabled. Ask the user for the BotFather token, call channels.connect "
                                    "for telegram, then call channels.list to confirm it is enabled."));
  if (!config.botUsername)
    return fail(telegram_error_text("invalid",
                                    "Telegram bot is not connected. Ask the user for the BotFather token, call "
                                    "channels.connect for telegram, then call channels.list to verify."));
  std::string token = ZORVIK_TRY(load_telegram_bot_token(*config.botUsername));
  // The count is of the text as passed in, before marks are stripped, so it can differ from what
  // is delivered.
  const TelegramOwnerDelivery delivery{*config.ownerChatId, unicode::count_scalars(text)};
  // The sending runs in a lambda because ZORVIK_TRY returns from the function around it; this way
  // a failure ends only the lambda, and the token is still wiped before the result is looked at.
  auto sent = [&]() -> Result<void> {
    if (auto checked = foundation::check_outbound_lease(*lease); !checked) return fail(lease_error(checked.error()));
    ZORVIK_TRY(telegram_send_message(token, delivery.chat_id, text, *lease));
    if (auto checked = foundation::check_outbound_lease(*lease); !checked) return fail(lease_error(checked.error()));
    return {};
  }();
  secure_wipe(token);
  if (!sent) return fail(sent.error());
  return delivery;
}

Result<std::string> telegram_get_updates(std::string_view token, std::int64_t offset, std::uint32_t timeout_secs,
                                         foundation::OutboundLease& lease, std::stop_token stop) {
  // The encoded list is ["message"], so Telegram sends only updates of that kind. Asking with an
  // offset also confirms the updates below it, so it must not go past one that is still to be
  // handled.
  const std::string method = "getUpdates?offset=" + std::to_string(offset) +
                             "&limit=" + std::to_string(kTelegramUpdatesPerBatch) +
                             "&timeout=" + std::to_string(timeout_secs) + "&allowed_updates=%5B%22message%22%5D";
  // Telegram may hold the answer back for the whole timeout, so the deadline lies 5 seconds later
  // and at 15 or more: a timeout of 25 gives 30, one of 0 gives 15.
  return telegram_api_call(token, method, std::nullopt, std::max<std::uint32_t>(timeout_secs + 5, 15), lease, stop);
}

}  // namespace zorvik::channels
