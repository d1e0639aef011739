// The metered account's billing calls to the maker's web API: the account's status, its
// automatic recharge threshold and the checkout of a paid tier. Used by the billing commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/model/billing.h"

namespace zorvik::model {

inline constexpr std::string_view kBillingBase = "/api/zorvik/billing";
inline constexpr std::int64_t kMinRechargeThresholdCents = 500;
inline constexpr std::int64_t kMaxRechargeThresholdCents = 5000;

struct CheckoutSession {
  std::string checkoutUrl;
  std::optional<std::string> sessionId;
};
OrderedJson checkout_session_json(const CheckoutSession& session);

// GET of the status. An HTTP error status, or an answer that is only an "error" member, is an
// "upstream" error rather than an empty status; an unreadable answer is {"upstream", "parse
// status: ...; raw=..."}.
Result<BillingStatus> fetch_billing_status();
// PATCH of {"rechargeThresholdCents": N} after the bounds check (500 to 5000, checked before
// the credential is read); the service's answer, its objects' members in byte order.
Result<Json> set_recharge_threshold(std::uint32_t cents);
// POST of {"tier": ...} for "byo-key" or "managed-10" (trimmed, case kept).
Result<CheckoutSession> create_checkout_session(std::string_view tier);

}  // namespace zorvik::model
