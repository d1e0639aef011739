/*
 * Converts the billing status between JSON text and a record of optional fields. Reading parses
 * strictly, checks each known member against its type and reports the first failure in field
 * order; writing puts every key back, with null for an absent value. The charges pass through both
 * ways as JSON values whose contents are not inspected.
 */
#include "core/model/billing.h"

#include <fmt/format.h>

namespace zorvik::model {

namespace {

// Ordered, so that charges come back exactly as the service sent them.
using J = OrderedJson;

// The status's members: absent or null is none, and a type error names no kind found, as the
// texts of this record always read.
constexpr json_field::Wording kBare = json_field::kWithoutFound;
constexpr json_field::Wording kSigned{.expected = "a signed 64-bit integer", .name_found = false};

// Moves a value that was read into its field and keeps just success or the error. This gives reads
// of strings, integers and booleans one common result type, so they can sit in a single list.
template <typename T>
Result<void> into(Result<std::optional<T>> read, std::optional<T>& out) {
  if (!read) return fail(read.error());
  out = std::move(*read);
  return {};
}

}  // namespace

Result<BillingStatus> read_billing_status(std::string_view text) {
  auto parsed = ZORVIK_TRY(parse_ordered_json_strict(text));
  const J& o = parsed;
  if (!o.is_object()) return fail(tool_error_parse("invalid type: expected a billing status object"));
  BillingStatus s;
  // The whole list is built before the loop body first runs, so each member is read even after an
  // earlier one failed. The loop then returns the first error in listed order: with both "tier"
  // and "comp" of a wrong type, the error is the one for "tier". The partly filled record is
  // dropped.
  for (auto step :
       {into(json_field::optional_string(o, "tenantId", kBare), s.tenantId),
        into(json_field::optional_string(o, "tier", kBare), s.tier),
        into(json_field::optional_i64(o, "unbilledCents", kSigned), s.unbilledCents),
        into(json_field::optional_i64(o, "rechargeThresholdCents", kSigned), s.rechargeThresholdCents),
        into(json_field::optional_i64(o, "minRechargeThresholdCents", kSigned), s.minRechargeThresholdCents),
        into(json_field::optional_i64(o, "maxRechargeThresholdCents", kSigned), s.maxRechargeThresholdCents),
        into(json_field::optional_boolean(o, "hasPaymentMethod", kBare), s.hasPaymentMethod),
        into(json_field::optional_boolean(o, "byoConfigured", kBare), s.byoConfigured),
        into(json_field::optional_string(o, "stripeCustomerId", kBare), s.stripeCustomerId),
        into(json_field::optional_string(o, "subscriptionId", kBare), s.subscriptionId),
        into(json_field::optional_string(o, "subscriptionStatus", kBare), s.subscriptionStatus),
        into(json_field::optional_boolean(o, "comp", kBare), s.comp)}) {
    if (!step) return std::unexpected(step.error());
  }
  // Asking for the key first separates a missing list, which leaves the vector empty, from a
  // present null, which goes to the array reader and is refused.
  if (o.contains("last5Charges")) {
    auto charges = ZORVIK_TRY(json_field::array(o, "last5Charges", {.expected = "a list", .name_found = false}));
    s.last5Charges.assign(charges->begin(), charges->end());
  }
  return s;
}

// Since null members read as absent, the text written here can be given back to
// read_billing_status.
std::string write_billing_status(const BillingStatus& s) {
  OrderedJson o = OrderedJson::object();
  o["tenantId"] = json_or_null(s.tenantId);
  o["tier"] = json_or_null(s.tier);
  o["unbilledCents"] = json_or_null(s.unbilledCents);
  o["rechargeThresholdCents"] = json_or_null(s.rechargeThresholdCents);
  o["minRechargeThresholdCents"] = json_or_null(s.minRechargeThresholdCents);
  o["maxRechargeThresholdCents"] = json_or_null(s.maxRechargeThresholdCents);
  o["hasPaymentMethod"] = json_or_null(s.hasPaymentMethod);
  o["byoConfigured"] = json_or_null(s.byoConfigured);
  o["stripeCustomerId"] = json_or_null(s.stripeCustomerId);
  o["subscriptionId"] = json_or_null(s.subscriptionId);
  o["subscriptionStatus"] = json_or_null(s.subscriptionStatus);
  o["comp"] = json_or_null(s.comp);
  // An empty list is written as [] and not as null, because the reader refuses a null here.
  OrderedJson charges = OrderedJson::array();
  for (const auto& c : s.last5Charges) charges.push_back(c);
  o["last5Charges"] = std::move(charges);
  return json_text(o);
}

}  // namespace zorvik::model
