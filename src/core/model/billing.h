// The account's billing status as the maker's billing service reports it. Used by the billing
// commands and the owner-authority check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::model {

struct BillingStatus {
  std::optional<std::string> tenantId;
  std::optional<std::string> tier;
  std::optional<std::int64_t> unbilledCents;
  std::optional<std::int64_t> rechargeThresholdCents;
  std::optional<std::int64_t> minRechargeThresholdCents;
  std::optional<std::int64_t> maxRechargeThresholdCents;
  std::optional<bool> hasPaymentMethod;
  std::optional<bool> byoConfigured;
  std::optional<std::string> stripeCustomerId;
  std::optional<std::string> subscriptionId;
  std::optional<std::string> subscriptionStatus;
  std::optional<bool> comp;
  std::vector<OrderedJson> last5Charges;  // each exactly as the service sent it
};

// Missing or null members stay absent; unknown keys are skipped; duplicate keys, wrong
// types, integers outside 64 bits, a null last5Charges and trailing text are refused.
// Failures are "parse" errors.
Result<BillingStatus> read_billing_status(std::string_view text);
// Every key in record order, absent members as null.
std::string write_billing_status(const BillingStatus& status);

}  // namespace zorvik::model
