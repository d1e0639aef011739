// The Slack Web API client: every exchange of the Slack channel with Slack goes through
// `slack_api_call`, which sends it by the pinned HTTPS road to Slack's own base address under the
// caller's outbound lease, the bot token only in the Authorization header. On top of it: the
// POST and GET forms, the mapping of Slack's error words, the readers of the answers the channel
// reads, and the posting of a message. The client keeps no state and retries nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/foundation/outbound_lease.h"
#include "core/web/outbound_request.h"

namespace zorvik::channels {

// The bounds of every Slack request.
inline constexpr std::uint32_t kSlackDeadlineSecs = 15;
inline constexpr std::uint64_t kSlackMaxRequestBody = 1 << 20;
inline constexpr std::uint64_t kSlackMaxResponseBody = 4 << 20;
inline constexpr std::uint64_t kSlackMaxHeaderBytes = 32 << 10;
inline constexpr std::uint64_t kSlackMaxRequestHeaders = 32;
inline constexpr std::uint64_t kSlackMaxResponseHeaders = 64;
// The longest wait a throttling answer's Retry-After is taken for.
inline constexpr std::uint64_t kSlackMaxRetryAfterSecs = 300;

// The shared step: the lease checked, a POST of the JSON body (a GET without one) with exactly the
// given headers, sent within the bounds above, the lease checked again. A 2xx answer's body is the
// result (decoded as UTF-8, malformed sequences replaced); any other status is "upstream" "Slack
// API returned HTTP <status>". A 429 is that error too, marked retryable, with the wait of its
// Retry-After (whole seconds, at most 300) as the detail "retryAfterSeconds". A failure of the
// road or the lease keeps its code ("redirect_forbidden", "response_too_large", "timeout",
// "halted", ...).
Result<std::string> slack_api_call(std::string url, web::HeaderList headers, std::optional<std::string> body,
                                   foundation::OutboundLease& lease);
// A POST of the method with its JSON body under the caller's lease.
Result<std::string> slack_api_post(std::string_view token, std::string_view method, std::string body,
                                   foundation::OutboundLease& lease);
// A GET of the method with its query text (inserted unchanged) under a lease of its own.
Result<std::string> slack_web_api_request(std::string_view token, std::string_view method, std::string_view query);

inline constexpr std::string_view kSlackAuthCode = "auth";
inline constexpr std::string_view kSlackRateLimitedCode = "rate_limited";
// "auth" for the rejected-token words, "rate_limited" for the throttling ones, "invalid" for the
// scope and channel words, "upstream" for any other; the message is the word itself.
Error map_slack_error(std::string_view word);

// The answers the channel reads; a text member holds a JSON string, null counts as absent, and
// other keys are ignored. `ok` is required.
struct SlackAuthTest {
  bool ok = false;
  std::optional<std::string> team;
  std::optional<std::string> team_id;
  std::optional<std::string> user_id;
  std::optional<std::string> error;
};
struct SlackPostMessageResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> ts;
};
struct SlackIm {
  std::string id;
  std::optional<std::string> user;
};
struct SlackConversationsList {
  bool ok = false;
  std::vector<SlackIm> channels;
  std::optional<std::string> error;
};
struct SlackMessage {
  std::optional<std::string> ts;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> user;
  std::optional<std::string> text;
  std::optional<std::string> bot_id;
};
struct SlackHistory {
  bool ok = false;
  std::vector<SlackMessage> messages;
  std::optional<std::string> error;
};
// The reader's error text alone; the callers put "<method> parse: " before it.
Result<SlackAuthTest> read_slack_auth_test(std::string_view body);
Result<SlackPostMessageResult> read_slack_post_message_result(std::string_view body);
Result<SlackConversationsList> read_slack_conversations_list(std::string_view body);
Result<SlackHistory> read_slack_history(std::string_view body);

// Cleans the model's control markup from the text (a text of markup alone is sent as the
// suppression notice, an empty one stays empty) and posts it whole, without link or media
// previews, under the caller's lease. An answer with ok false is "upstream" with Slack's word (or
// "chat.postMessage failed"); after Slack took the message a lost lease is still the result.
Result<void> slack_post_message(std::string_view token, std::string_view channel_id, std::string_view text,
                                foundation::OutboundLease& lease);

}  // namespace zorvik::channels
