// Feedback to the maker: the owner's bug report, feature request, enhancement idea or other
// remark, checked, posted to the web API's "/api/zorvik/feedback" by curl (the status-only form,
// body on standard input, response in a private file) and answered with the service's receipt or
// a rejection {kind, message} whose message the page shows unchanged. Used by the page command
// `submit_feedback`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/setup/maker_requests.h"

namespace zorvik::setup {

struct SubmitFeedbackArgs {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> contact;
  std::optional<std::string> tenant_id;
};
// An object (other keys ignored) or an array of three to five elements in field order.
Result<SubmitFeedbackArgs> read_submit_feedback_args(const Json& value);

inline constexpr std::size_t kFeedbackTitleChars = 100;
inline constexpr std::size_t kFeedbackBodyChars = 4000;
// How much of the service's answer a rejection quotes.
inline constexpr std::size_t kFeedbackAnswerChars = 500;

struct FeedbackReceipt {
  std::string feedback_id;
  std::string saved_at;
};
// {feedback_id, saved_at}
OrderedJson to_json(const FeedbackReceipt& receipt);

// The rejections, as errors whose code is the kind: "invalid_input" with "{field}: {check}", and
// "network_failed" with "couldn't reach the feedback service: {detail}. Try again in a minute."
Error feedback_invalid_input(std::string_view field, std::string_view check);
Error feedback_error_text(std::string_view detail);

// The checked request body (keys in sorted order: appVersion, body, contact, kind, osVersion,
// tenantId, title), or the first field that fails its check. Counts are characters after trimming.
Result<Json> feedback_request_body(const SubmitFeedbackArgs& args);

// What curl's run means: the receipt for a 2xx JSON answer, else the rejection its exit code or
// status calls for ("rate_limited" 429, "client_error" 4xx, "server_error" 5xx,
// "unexpected_status" otherwise).
Result<FeedbackReceipt> read_feedback_reply(const CurlFileReply& reply);

// Checks, posts (15 seconds) and waits on the blocking pool. Nothing is sent when a check fails
// or no web API is configured.
Result<FeedbackReceipt> submit_feedback(const SubmitFeedbackArgs& args);

}  // namespace zorvik::setup
