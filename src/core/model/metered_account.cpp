#include "core/model/metered_account.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/model/account_client.h"

namespace zorvik::model {

namespace {

Error upstream(std::string message) { return model::account_error("upstream", std::move(message)); }

// The bearer and the call's address, in that order: without a credential nothing else is looked at.
Result<model::AccountReply> billing_call(std::string_view method, std::string_view path,
                                         std::optional<std::string_view> body) {
  auto bearer = ZORVIK_TRY(model::load_billing_bearer());
  auto url = ZORVIK_TRY(model::web_api_url(fmt::format("{}{}", kBillingBase, path)));
  return model::billing_curl_request(method, url, bearer.view(), body);
}

}  // namespace

OrderedJson checkout_session_json(const CheckoutSession& session) {
  OrderedJson o = OrderedJson::object();
  o["checkoutUrl"] = session.checkoutUrl;
  o["sessionId"] = json_or_null(session.sessionId);
  return o;
}

Result<BillingStatus> fetch_billing_status() {
  auto reply = ZORVIK_TRY(billing_call("GET", "/status", std::nullopt));
  if (auto refused = model::http_status_error(reply)) return fail(std::move(*refused));
  // An answer that is nothing but an error is the service refusing, not an empty status.
  if (auto parsed = parse_ordered_json_strict(reply.body)) {
    if (auto lone = model::lone_error_member(*parsed))
      return fail(upstream(fmt::format("HTTP {}: {}", reply.status, *lone)));
  }
  auto status = read_billing_status(reply.body);
  if (!status) return fail(upstream(fmt::format("parse status: {}; raw={}", status.error().message, reply.body)));
  return status;
}

Result<Json> set_recharge_threshold(std::uint32_t cents) {
  if (cents < kMinRechargeThresholdCents || cents > kMaxRechargeThresholdCents)
    return fail(account_invalid("rechargeThresholdCents must be between 500 and 5000"));
  OrderedJson body = OrderedJson::object();
  body["rechargeThresholdCents"] = cents;
  auto reply = ZORVIK_TRY(billing_call("PATCH", "/recharge-threshold", json_text(body)));
  auto answer = ZORVIK_TRY(model::read_account_answer(reply, "parse response"));
  // Written anew, with every object's members in byte order.
  return Json::parse(json_text(answer));
}

Result<CheckoutSession> create_checkout_session(std::string_view tier) {
  const std::string trimmed(unicode::trim_white_space(tier));
  if (trimmed.empty()) return fail(account_invalid("tier required"));
  if (trimmed != "byo-key" && trimmed != "managed-10") return fail(account_invalid("unsupported tier: " + trimmed));
  OrderedJson body = OrderedJson::object();
  body["tier"] = trimmed;
  auto reply = ZORVIK_TRY(billing_call("POST", "/checkout-session", json_text(body)));
  auto answer = ZORVIK_TRY(model::read_account_answer(reply, "parse response"));
  const auto url = answer.is_object() ? answer.find("checkoutUrl") : answer.end();
  if (!answer.is_object() || url == answer.end() || !url->is_string())
    return fail(upstream("missing checkoutUrl in response"));
  CheckoutSession session{url->get<std::string>(), std::nullopt};
  if (auto id = answer.find("sessionId"); id != answer.end() && id->is_string())
    session.sessionId = id->get<std::string>();
  return session;
}

}  // namespace zorvik::model
