/*
 * Turns a token, a method name and a query or JSON body into one bounded exchange, and turns the
 * answer text into typed structs or an Error. The POST and GET forms build the url and the bearer
 * header, slack_api_call sends them, and a reader then parses the returned body without touching
 * the network. Failure therefore shows at two levels: transport, lease and HTTP status fail the
 * call itself, while a 2xx answer can still carry ok false, which the caller has to check on the
 * struct.
 */
#include "core/channels/slack_api.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/channels/channel_state.h"
#include "core/channels/slack.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"
#include "core/foundation/service_config.h"
#include "core/web/pinned_exchange.h"

namespace zorvik::channels {

namespace {

// The sizes work out to 1 MiB of request body (1 << 20), 4 MiB of response body (4 << 20) and 32
// KiB of headers (32 << 10).
web::OutboundBounds slack_bounds() {
  web::OutboundBounds bounds;
  bounds.time_limit = std::chrono::seconds(kSlackDeadlineSecs);
  bounds.max_request_body = kSlackMaxRequestBody;
  bounds.max_response_body = kSlackMaxResponseBody;
  bounds.max_header_bytes = kSlackMaxHeaderBytes;
  bounds.max_request_headers = kSlackMaxRequestHeaders;
  bounds.max_response_headers = kSlackMaxResponseHeaders;
  // With no redirect followed, the Authorization header goes to the address in the url and nowhere
  // else.
  bounds.max_redirects = 0;
  return bounds;
}

web::HeaderList slack_auth_headers(std::string_view token) {
  web::HeaderList headers;
  // The value is a copy of the token; callers pass the list on by move, and slack_api_call
  // overwrites it after the exchange.
  headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return headers;
}

// First step of the four answer readers. Valid JSON of another shape, such as [], is refused here,
// so they can look up keys without checking the type again.
Result<Json> slack_answer_object(std::string_view body) {
  auto parsed = ZORVIK_TRY(parse_json_strict(body));
  if (!parsed.is_object()) return fail(tool_error_parse("the answer is not an object"));
  return parsed;
}

// The id is required because discovery fetches history by it. A failure here fails the whole
// conversation list, not just this entry.
Result<SlackIm> read_slack_im(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("a conversation is not an object"));
  SlackIm im;
  im.id = ZORVIK_TRY(json_field::string(value, "id"));
  im.user = ZORVIK_TRY(json_field::optional_string(value, "user"));
  return im;
}

// Every member may be absent, so a message without a ts or user still reads; the code that judges
// messages decides what a gap means.
Result<SlackMessage> read_slack_message(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("a message is not an object"));
  SlackMessage message;
  message.ts = ZORVIK_TRY(json_field::optional_string(value, "ts"));
  message.type = ZORVIK_TRY(json_field::optional_string(value, "type"));
  message.subtype = ZORVIK_TRY(json_field::optional_string(value, "subtype"));
  message.user = ZORVIK_TRY(json_field::optional_string(value, "user"));
  message.text = ZORVIK_TRY(json_field::optional_string(value, "text"));
  message.bot_id = ZORVIK_TRY(json_field::optional_string(value, "bot_id"));
  return message;
}

}  // namespace

Result<std::string> slack_api_call(std::string url, web::HeaderList headers, std::optional<std::string> body,
                                   foundation::OutboundLease& lease) {
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  // Only one arm runs, so url and headers are moved from once. The optional decides the verb, not
  // its content: an empty string is still posted, and nullopt alone gives the GET.
  web::OutboundRequest request =
      body ? web::outbound_body_json_owned(std::move(url), std::move(headers), std::move(*body)) : [&] {
        web::OutboundRequest get = web::outbound_body_raw(url);
        get.headers = std::move(headers);
        return get;
      }();
  // A leased owner reply races this call against the emergency stop through the send scope.
  auto response = web::outbound_with_total_deadline(request, slack_bounds(), lease, channel_send_stop());
  // Done before the response is looked at, so the success and failure paths both leave the header
  // values overwritten.
  for (auto& [name, value] : request.headers) secure_wipe(value);
  if (!response) return fail(response.error());
  // A lease lost during the exchange discards even a 2xx answer, so an error from here does not
  // mean that Slack did nothing.
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  if (response->status >= 200 && response->status <= 299) return unicode::to_valid_utf8(response->body);
  Error error = tool_error_with_message("upstream", "Slack API returned HTTP " + std::to_string(response->status));
  if (response->status == 429) {
    // Asking again before Slack's wait is over only keeps the channel throttled.
    error.retryable = true;
    // With no usable header the error stays retryable but has no detail, and
    // slack_failed_pass_wait falls back to its own wait. A Retry-After of 30 gives the detail the
    // value 30.
    if (const auto wait = web::retry_after_seconds(response->headers, kSlackMaxRetryAfterSecs))
      error.details = Json{{kRetryAfterDetail, *wait}};
  }
  return fail(std::move(error));
}

Result<std::string> slack_api_post(std::string_view token, std::string_view method, std::string body,
                                   foundation::OutboundLease& lease) {
  // The method name is joined as it stands, with no separator added.
  std::string url = std::string(foundation::kSlackApiBase) + std::string(method);
  return slack_api_call(std::move(url), slack_auth_headers(token), std::move(body), lease);
}

Result<std::string> slack_web_api_request(std::string_view token, std::string_view method, std::string_view query) {
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  std::string url = std::string(foundation::kSlackApiBase) + std::string(method);
  // The query must already be encoded. For conversations.list with "types=im&limit=200" the url
  // ends in "conversations.list?types=im&limit=200"; an empty query adds no question mark.
  if (!query.empty()) url.append("?").append(query);
  return slack_api_call(std::move(url), slack_auth_headers(token), std::nullopt, lease);
}

// Words are compared whole and case-sensitively. The code steers the poller: "auth" makes
// slack_channel_failed switch the channel off, so adding a word to kAuthWords makes that word stop
// polling. A caller's fallback text, such as "conversations.list failed", matches no list and
// becomes "upstream".
Error map_slack_error(std::string_view word) {
  constexpr std::string_view kAuthWords[] = {"not_authed", "invalid_auth", "token_revoked", "token_expired",
                                             "account_inactive"};
  constexpr std::string_view kRateWords[] = {"ratelimited", "rate_limited"};
  constexpr std::string_view kInvalidWords[] = {"missing_scope", "no_permission", "not_in_channel",
                                                "channel_not_found"};
  const auto among = [word](const auto& words) { return std::ranges::find(words, word) != std::end(words); };
  if (among(kAuthWords)) return tool_error_new(kSlackAuthCode, word);
  if (among(kRateWords)) return tool_error_new(kSlackRateLimitedCode, word);
  if (among(kInvalidWords)) return tool_error_new("invalid", word);
  return tool_error_new("upstream", word);
}

// An answer with ok false is a successful read whose error member holds Slack's word; a missing ok
// fails the read.
Result<SlackAuthTest> read_slack_auth_test(std::string_view body) {
  const Json parsed = ZORVIK_TRY(slack_answer_object(body));
  SlackAuthTest out;
  out.ok = ZORVIK_TRY(json_field::boolean(parsed, "ok"));
  out.team = ZORVIK_TRY(json_field::optional_string(parsed, "team"));
  out.team_id = ZORVIK_TRY(json_field::optional_string(parsed, "team_id"));
  out.user_id = ZORVIK_TRY(json_field::optional_string(parsed, "user_id"));
  out.error = ZORVIK_TRY(json_field::optional_string(parsed, "error"));
  return out;
}

Result<SlackPostMessageResult> read_slack_post_message_result(std::string_view body) {
  const Json parsed = ZORVIK_TRY(slack_answer_object(body));
  SlackPostMessageResult out;
  out.ok = ZORVIK_TRY(json_field::boolean(parsed, "ok"));
  out.error = ZORVIK_TRY(json_field::optional_string(parsed, "error"));
  out.ts = ZORVIK_TRY(json_field::optional_string(parsed, "ts"));
  return out;
}

Result<SlackConversationsList> read_slack_conversations_list(std::string_view body) {
  const Json parsed = ZORVIK_TRY(slack_answer_object(body));
  SlackConversationsList out;
  out.ok = ZORVIK_TRY(json_field::boolean(parsed, "ok"));
  // An absent array leaves the list empty instead of failing, so an ok false answer without
  // channels still gets its error word read below.
  if (const Json* list = ZORVIK_TRY(json_field::optional_array(parsed, "channels")))
    for (const Json& item : *list) out.channels.push_back(ZORVIK_TRY(read_slack_im(item)));
  out.error = ZORVIK_TRY(json_field::optional_string(parsed, "error"));
  return out;
}

// Messages keep the order of the answer; fetch_slack_history is what turns them round.
Result<SlackHistory> read_slack_history(std::string_view body) {
  const Json parsed = ZORVIK_TRY(slack_answer_object(body));
  SlackHistory out;
  out.ok = ZORVIK_TRY(json_field::boolean(parsed, "ok"));
  if (const Json* list = ZORVIK_TRY(json_field::optional_array(parsed, "messages")))
    for (const Json& item : *list) out.messages.push_back(ZORVIK_TRY(read_slack_message(item)));
  out.error = ZORVIK_TRY(json_field::optional_string(parsed, "error"));
  return out;
}

Result<void> slack_post_message(std::string_view token, std::string_view channel_id, std::string_view text,
                                foundation::OutboundLease& lease) {
  std::string cleaned = strip_control_markup(text);
  // Only a text that cleaning emptied gets the notice; one that was empty from the start is posted
  // empty.
  if (cleaned.empty() && !text.empty()) cleaned = kMarkupOnlyText;
  OrderedJson body = OrderedJson::object();
  body["channel"] = std::string(channel_id);
  body["text"] = std::move(cleaned);
  body["unfurl_links"] = false;
  body["unfurl_media"] = false;
  const std::string answer = ZORVIK_TRY(slack_api_post(token, "chat.postMessage", json_text(body), lease));
  auto read = read_slack_post_message_result(answer);
  if (!read) return fail(tool_error_parse("chat.postMessage parse: " + read.error().message));
  // The word does not pass through map_slack_error, so a rejected token is "upstream" here as
  // well, and only the message tells it apart.
  if (!read->ok) return fail(tool_error_new("upstream", read->error.value_or("chat.postMessage failed")));
  return foundation::check_outbound_lease(lease);
}

// For callers that hold no lease, such as the pairing replies; the lease lasts for this one post.
Result<void> slack_send_text(std::string_view token, std::string_view channel_id, std::string_view text) {
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  return slack_post_message(token, channel_id, text, lease);
}

}  // namespace zorvik::channels
