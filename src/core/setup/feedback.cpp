/*
 * Checks a feedback form, posts it as JSON with curl and turns the outcome into a receipt or an
 * error meant to be shown. read_submit_feedback_args makes typed arguments from the page's JSON;
 * submit_feedback then builds the checked body, finds the address, runs curl on the blocking pool
 * while it waits, and passes the result to read_feedback_reply. A bad field is therefore reported
 * before an address is looked up or a request starts. Within a submission, failures other than a
 * failed check or an HTTP error status share the kind "network_failed".
 */
#include "core/setup/feedback.h"

#include <fmt/format.h>

#include <array>

#include "base/unicode.h"
#include "base/version.h"
#include "core/model/account_client.h"
#include "platform/runtime.h"
#include "platform/system.h"

namespace zorvik::setup {

namespace {

constexpr std::string_view kFeedbackPath = "/api/zorvik/feedback";
// The order is the contract for the array form, where position decides the field. The required
// fields must stay in front, because kRequiredFields counts them from the start.
constexpr std::array<std::string_view, 5> kFields = {"kind", "title", "body", "contact", "tenant_id"};
constexpr std::size_t kRequiredFields = 3;
constexpr std::array<std::string_view, 4> kKinds = {"bug", "feature", "enhancement", "other"};

Error status_rejection(std::uint16_t status, std::string_view response) {
  std::string_view kind = "unexpected_status";
  // 429 has to be tested before the 4xx range that contains it. A status outside both error
  // ranges, such as 302, keeps "unexpected_status".
  if (status == 429) {
    kind = "rate_limited";
  } else if (status >= 400 && status <= 499) {
    kind = "client_error";
  } else if (status >= 500 && status <= 599) {
    kind = "server_error";
  }
  return tool_error_with_message(kind, fmt::format("feedback service returned HTTP {}: {}", status,
                                                   unicode::take_scalars(response, kFeedbackAnswerChars)));
}

std::string text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Turns the array form into an object first, so both forms pass through the same field checks.
// ["bug", "Crash", "It stops"] becomes kind, title and body, with contact and tenant_id absent.
Result<SubmitFeedbackArgs> read_submit_feedback_args(const Json& value) {
  Json members = value;
  if (value.is_array()) {
    // The upper bound also keeps the index into kFields below within range.
    if (value.size() < kRequiredFields || value.size() > kFields.size())
      return fail(tool_error_parse(fmt::format("invalid length {} for SubmitFeedbackArgs, expected {} to {} elements",
                                               value.size(), kRequiredFields, kFields.size())));
    members = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i) members[std::string(kFields[i])] = value[i];
  } else if (!value.is_object()) {
    return fail(tool_error_parse("invalid type for SubmitFeedbackArgs: expected an object or an array"));
  }
  SubmitFeedbackArgs args;
  // Each line returns at its own failure, so with several bad fields the caller hears about the
  // first in this order.
  auto kind = ZORVIK_TRY(json_field::string(members, "kind"));
  auto title = ZORVIK_TRY(json_field::string(members, "title"));
  auto body = ZORVIK_TRY(json_field::string(members, "body"));
  auto contact = ZORVIK_TRY(json_field::optional_string(members, "contact"));
  auto tenant = ZORVIK_TRY(json_field::optional_string(members, "tenant_id"));
  return SubmitFeedbackArgs{std::move(kind), std::move(title), std::move(body), std::move(contact), std::move(tenant)};
}

OrderedJson to_json(const FeedbackReceipt& receipt) {
  return {{"feedback_id", receipt.feedback_id}, {"saved_at", receipt.saved_at}};
}

Error feedback_invalid_input(std::string_view field, std::string_view check) {
  return tool_error_with_message("invalid_input", fmt::format("{}: {}", field, check));
}

Error feedback_error_text(std::string_view detail) {
  return tool_error_with_message(
      "network_failed", fmt::format("couldn't reach the feedback service: {}. Try again in a minute.", detail));
}

// Validates and normalises in one pass, so what was checked is what is sent: a kind of " Bug " is
// accepted and goes out as "bug". An absent contact or tenant id is written as null, so the body
// has the same seven keys each time.
Result<Json> feedback_request_body(const SubmitFeedbackArgs& args) {
  const std::string kind = unicode::ascii_lower(unicode::trim_white_space(args.kind));
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end())
    return fail(feedback_invalid_input("kind", "must be bug, feature, enhancement, or other"));
  const std::string_view title = unicode::trim_white_space(args.title);
  if (title.empty()) return fail(feedback_invalid_input("title", "required"));
  // The limit is inclusive: a title of exactly 100 characters passes, and surrounding spaces do
  // not count towards it.
  if (unicode::count_scalars(title) > kFeedbackTitleChars)
    return fail(feedback_invalid_input("title", fmt::format("max {} characters", kFeedbackTitleChars)));
  const std::string_view body = unicode::trim_white_space(args.body);
  if (body.empty()) return fail(feedback_invalid_input("body", "required"));
  if (unicode::count_scalars(body) > kFeedbackBodyChars)
    return fail(feedback_invalid_input("body", fmt::format("max {} characters", kFeedbackBodyChars)));
  // The host this runs on, reported truthfully.
  return Json{{"appVersion", std::string(kAppVersion)},
              {"body", std::string(body)},
              {"contact", args.contact ? Json(*args.contact) : Json(nullptr)},
              {"kind", kind},
              {"osVersion", platform::os_version_text()},
              {"tenantId", args.tenant_id ? Json(*args.tenant_id) : Json(nullptr)},
              {"title", std::string(title)}};
}

Result<FeedbackReceipt> read_feedback_reply(const CurlFileReply& reply) {
  // The exit code is judged before the status, since a failed run has no dependable status. Exit
  // code 28 reads "curl exit Some(28): ...", and a negative code is shown as "None".
  if (reply.exit_code != 0) {
    const std::string code = reply.exit_code >= 0 ? fmt::format("Some({})", reply.exit_code) : std::string("None");
    return fail(feedback_error_text(fmt::format("curl exit {}: {}", code, reply.error_text)));
  }
  if (reply.status < 200 || reply.status > 299) return fail(status_rejection(reply.status, reply.response));
  auto parsed = parse_json_strict(reply.response);
  if (!parsed) return fail(feedback_error_text("malformed server response: " + parsed.error().message));
  // Valid JSON that is not an object, such as [], still counts as success and gives a receipt with
  // both texts empty. Missing or non-string members end up empty in the same way.
  if (!parsed->is_object()) return FeedbackReceipt{};
  return FeedbackReceipt{text_member(*parsed, "feedbackId"), text_member(*parsed, "savedAt")};
}

Result<FeedbackReceipt> submit_feedback(const SubmitFeedbackArgs& args) {
  auto body = ZORVIK_TRY(feedback_request_body(args));
  auto url = model::web_api_url(kFeedbackPath);
  if (!url) return fail(feedback_error_text(url.error().message));
  auto sent = platform::run_blocking_until<Result<CurlFileReply>>(
      "feedback",
      [url = *url, text = json_text(body)](std::stop_token) { return curl_post_status_to_file(url, text, "15"); },
      std::nullopt);
  // Must come before the dereferences below, because value is empty when the task did not finish
  // normally. The next test then handles a task that finished but returned curl's error.
  if (sent.end != platform::BlockingEnd::value || !sent.value)
    return fail(feedback_error_text(
        "curl spawn: " + (sent.thrown.empty() ? std::string("the request task did not finish") : sent.thrown)));
  if (!*sent.value) return fail(feedback_error_text(sent.value->error().message));
  return read_feedback_reply(**sent.value);
}

}  // namespace zorvik::setup
