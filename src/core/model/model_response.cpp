/*
 * Interprets what the model proxy sends back. A final response becomes a result, an error or a
 * request for one more attempt at a larger cap; a refusal or a transport failure becomes an Error
 * with a code and a retry flag. The readers go through json_member_at, so a missing or misplaced
 * member shows up as null, none or 0. No state is kept between calls, and the attempt number comes
 * from the caller.
 */
#include "core/model/model_response.h"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/foundation/service_config.h"
#include "core/model/model_client.h"
#include "net/https_client.h"
#include "net/url.h"

namespace zorvik::model {

namespace {

// The proxy's own words for a spent budget and for credentials it refuses.
constexpr std::string_view kSpendCapExceeded = "spend_cap_exceeded";
constexpr std::string_view kQuillmereSpendCapExceeded = "quillmere_spend_cap_exceeded";
constexpr std::string_view kUnauthorized = "unauthorized";

// Used both alone and as the start of the longer message about a spent output budget.
constexpr std::string_view kNoOutputText = "Responses API returned no output text";

// Words that make a sentence of a proxy message unfit to show.
constexpr std::array<std::string_view, 7> kUpstreamWords{
    "openai", "anthropic", "azure", "help center", "helpcentre", "request id", "req_",
};

bool non_blank_string(const Json& value) {
  return value.is_string() && !unicode::trim_white_space(value.get_ref<const std::string&>()).empty();
}

const Json* member(const Json& value, std::string_view key) { return json_member_at(value, {key}); }

// Tries the top-level "output_text" first, then the parts under "output". A blank "output_text"
// does not count, so the search goes on to the parts.
std::optional<std::string> answer_text(const Json& response) {
  if (const Json* text = member(response, "output_text"); text != nullptr && non_blank_string(*text))
    return text->get<std::string>();
  const Json* output = member(response, "output");
  if (output == nullptr || !output->is_array()) return std::nullopt;
  for (const Json& item : *output) {
    const Json* content = member(item, "content");
    // An item without a content array is skipped, since a later item may still hold the text.
    if (content == nullptr || !content->is_array()) continue;
    for (const Json& part : *content) {
      // Only the first text part counts, even an empty one.
      if (const Json* text = member(part, "text"); text != nullptr && text->is_string())
        return text->get<std::string>();
    }
  }
  return std::nullopt;
}

// A member of another type counts as missing, so the callers need no type checks.
std::optional<std::string> string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The account page of the product's web site, beside the configured web API.
std::string account_page_address() {
  const auto base = foundation::web_api_base_url();
  // Without a usable base the message names the page in words, so the sentence built around it
  // still reads well.
  if (!base) return "your Zorvik Studio account page";
  auto url = net::Url::parse(*base);
  if (!url) return "your Zorvik Studio account page";
  // Only the site itself is kept from the configured address; a user name, password or query in it
  // must not end up in a message shown to a user.
  url->set(net::UrlPart::path, "/account");
  for (auto part : {net::UrlPart::query, net::UrlPart::fragment, net::UrlPart::user, net::UrlPart::password})
    url->set(part, std::nullopt);
  return url->text().value_or("your Zorvik Studio account page");
}

}  // namespace

// An empty path gives the value itself. The pointer leads into the value and is good only while
// that lives unchanged. Array elements cannot be reached, as every step needs an object.
const Json* json_member_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* current = &value;
  for (auto key : path) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

std::uint64_t json_count_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* found = json_member_at(value, path);
  // The parser stores whole numbers without a sign as unsigned, so 12 counts, while -1, 12.0 and
  // "12" give 0.
  if (found == nullptr || !found->is_number_unsigned()) return 0;
  return found->get<std::uint64_t>();
}

std::string bounded_provider_model(std::string_view name) {
  // Counts characters rather than bytes, so the cut never splits a UTF-8 sequence. A name of 200
  // characters comes back as 128 plus the mark.
  if (unicode::count_scalars(name) <= kMaxProviderModelChars) return std::string(name);
  return std::string(unicode::take_scalars(name, kMaxProviderModelChars)) + "\u2026";
}

std::pair<std::string, bool> response_provider_model(const Json& response, std::string_view wire_model) {
  // Only a name from the proxy is bounded; the wire id below is returned whole.
  if (const Json* model = member(response, "model"); model != nullptr && non_blank_string(*model))
    return {bounded_provider_model(model->get_ref<const std::string&>()), true};
  return {std::string(wire_model), false};
}

bool incomplete_at_output_cap(const Json& response) {
  const Json* status = member(response, "status");
  const Json* reason = json_member_at(response, {"incomplete_details", "reason"});
  // Both members are needed, because a response can be incomplete for another reason, which a
  // larger cap would not mend. A member that is not a string compares unequal.
  return status != nullptr && *status == "incomplete" && reason != nullptr && *reason == "max_output_tokens";
}

FinalResponseOutcome read_final_response(const Json& response, std::string_view wire_model, ModelRole role,
                                         ReasoningEffort effort, std::uint32_t cap, std::uint32_t attempt) {
  // A role without a ceiling gets 0, which no cap is below, so it is never retried.
  const std::uint32_t ceiling = role_output_ceiling(role).value_or(0);
  const bool incomplete = incomplete_at_output_cap(response);
  // Retries once, and only if there is room to grow. Brenn at high effort with a budget of 2000
  // starts at 6096 and may go to 32000; a first attempt already at 32000 would only repeat itself.
  const bool may_retry = incomplete && attempt == 0 && cap < ceiling;

  auto text = answer_text(response);
  if (!text) {
    if (may_retry) return RetryWithCap{ceiling};
    if (incomplete) {
      // Not retryable: the cap was already at the ceiling or the second attempt is spent.
      return model_error_parse(fmt::format(
          "{} (reasoning consumed the {}-token output budget: {} reasoning tokens, effort {})", kNoOutputText, cap,
          json_count_at(response, {"usage", "output_tokens_details", "reasoning_tokens"}), effort_wire_name(effort)));
    }
    // Built by hand because model_error_parse would mark it as not retryable, and here a new call
    // may well bring text.
    return Error{"parse", std::string(kNoOutputText), true};
  }
  // Partial text is given up for the larger attempt. When no retry is left it is returned below
  // and marked as truncated.
  if (may_retry) return RetryWithCap{ceiling};

  auto [provider_model, reported] = response_provider_model(response, wire_model);
  ModelResult result;
  result.text = std::move(*text);
  result.provider_model = std::move(provider_model);
  result.input_tokens = json_count_at(response, {"usage", "input_tokens"});
  result.output_tokens = json_count_at(response, {"usage", "output_tokens"});
  result.reasoning_tokens = json_count_at(response, {"usage", "output_tokens_details", "reasoning_tokens"});
  result.cached_tokens = json_count_at(response, {"usage", "input_tokens_details", "cached_tokens"});
  result.provider_reported = reported;
  result.truncated = incomplete;
  result.role = role;
  return result;
}

std::optional<Json> response_error_member(const Json& value) {
  const Json* error = member(value, "error");
  // A successful Responses object carries "error": null, so null must not count as a failure.
  if (error == nullptr || error->is_null()) return std::nullopt;
  return *error;
}

Result<Json> terminal_event_response(std::string_view event_type, const std::optional<Json>& response) {
  if (response) return *response;
  return std::unexpected(model_error_parse(fmt::format("{} event without a response object", event_type)));
}

// Cuts the message into pieces that end at a full stop or a line break and keeps the fit ones with
// their endings. "Try again. Ask OpenAI." becomes "Try again."; a full stop inside a number ends a
// piece too.
std::string sanitize_proxy_message(std::string_view message) {
  std::string kept;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find_first_of(".\n", start);
    // Stepping past the mark makes every piece at least one byte long, so the loop always
    // advances.
    end = end == std::string_view::npos ? message.size() : end + 1;
    const std::string_view sentence = message.substr(start, end - start);
    // The listed words are matched against a lowered copy, so a new one must be written in lower
    // case.
    const std::string lowered = unicode::to_lower_full(sentence);
    bool unfit = false;
    for (auto word : kUpstreamWords) unfit = unfit || lowered.find(word) != std::string::npos;
    if (!unfit) kept.append(sentence);
    start = end;
  }
  const std::string_view trimmed = unicode::trim_white_space(kept);
  if (trimmed.empty()) return "The model service failed to answer.";
  return std::string(trimmed);
}

Error map_proxy_error(std::uint16_t status, const std::optional<Json>& body) {
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> reason;
  if (body && body->is_object()) {
    const Json* error = member(*body, "error");
    if (error != nullptr && error->is_string()) {
      code = error->get<std::string>();
    } else if (error != nullptr && error->is_object()) {
      code = string_member(*error, "code");
    }
    // A top-level message wins over the one inside "error", even when it is empty.
    if (auto m = string_member(*body, "message")) {
      message = *m;
    } else if (error != nullptr && error->is_object()) {
      message = string_member(*error, "message").value_or("");
    }
    reason = string_member(*body, "reason");
  }
  // A message of white space alone becomes empty here and gets the default texts below.
  message = std::string(unicode::trim_white_space(message));

  // Tested before the credentials, so a 403 with the code "spend_cap_exceeded" is a spent budget
  // and not an auth error. A 429 counts whatever its body says.
  const bool spend_cap = status == 429 || code == kSpendCapExceeded || code == kQuillmereSpendCapExceeded ||
                         reason == "daily_cap" || reason == "monthly_cap";
  if (spend_cap) {
    if (message.empty())
      message = fmt::format("You've hit your usage limit. Manage your plan at {}.", account_page_address());
    return {std::string(kModelSpendCap), std::move(message), false};
  }
  if (status == 401 || status == 403 || code == kUnauthorized) {
    if (message.empty()) message = "Model proxy rejected the tenant credentials.";
    return model_error_auth(std::move(message));
  }
  // The code and reason tests above apply to status 200 as well; what remains is a plain upstream
  // error, whose text leaves out the HTTP status.
  if (status == 200) {
    if (message.empty()) return model_error_upstream_text("native model proxy returned a structured error");
    return model_error_upstream(sanitize_proxy_message(message));
  }
  // Server errors, 408 and 409 may pass with time. Others, such as 400 or 404, would fail again,
  // and 429 has already returned above.
  const bool retryable = status >= 500 || status == 408 || status == 409;
  std::string text =
      message.empty() ? fmt::format("native model proxy returned HTTP {}", status)
                      : fmt::format("native model proxy returned HTTP {}: {}", status, sanitize_proxy_message(message));
  return {std::string(kModelUpstream), std::move(text), retryable};
}

Error map_transport_error(std::string_view prefix, const Error& error) {
  const std::string_view kept = unicode::take_scalars(error.message, 400);
  std::string_view kind = "transport failure";
  // Both timeouts read "timed out", but only error_code::timeout keeps its code below; a connect
  // timeout becomes a retryable network error.
  if (error.code == error_code::timeout || error.code == net::kConnectTimeout) {
    kind = "timed out";
  } else if (error.code == net::kConnectFailed) {
    kind = "could not connect";
  } else if (error.code == net::kRequestFailed) {
    kind = "request could not be sent";
  }
  std::string message = fmt::format("{}: {}: {}", prefix, kind, kept);
  if (error.code == error_code::timeout) return tool_error_with_message(error_code::timeout, std::move(message));
  return model_error_network(std::move(message));
}

}  // namespace zorvik::model
