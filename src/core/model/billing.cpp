#include "core/model/billing.h"

#include <fmt/format.h>

namespace zorvik::model {

namespace {

// Ordered, so that charges come back exactly as the service sent them.
using J = OrderedJson;

std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected) {
  return fail(tool_error_parse(fmt::format("invalid type for field `{}`: expected {}", key, expected)));
}

// Present and not null: the value; otherwise none.
const J* member(const J& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> read_text(const J& o, std::string_view key, std::optional<std::string>& out) {
  const J* v = member(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrong_type(key, "a string");
  out = v->get<std::string>();
  return {};
}

Result<void> read_int(const J& o, std::string_view key, std::optional<std::int64_t>& out) {
  const J* v = member(o, key);
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  return wrong_type(key, "a signed 64-bit integer");
}

Result<void> read_bool(const J& o, std::string_view key, std::optional<bool>& out) {
  const J* v = member(o, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return wrong_type(key, "a boolean");
  out = v->get<bool>();
  return {};
}

}  // namespace

Result<BillingStatus> read_billing_status(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const J& o = *parsed;
  if (!o.is_object()) return fail(tool_error_parse("invalid type: expected a billing status object"));
  BillingStatus s;
  for (auto step :
       {read_text(o, "tenantId", s.tenantId), read_text(o, "tier", s.tier),
        read_int(o, "unbilledCents", s.unbilledCents), read_int(o, "rechargeThresholdCents", s.rechargeThresholdCents),
        read_int(o, "minRechargeThresholdCents", s.minRechargeThresholdCents),
        read_int(o, "maxRechargeThresholdCents", s.maxRechargeThresholdCents),
        read_bool(o, "hasPaymentMethod", s.hasPaymentMethod), read_bool(o, "byoConfigured", s.byoConfigured),
        read_text(o, "stripeCustomerId", s.stripeCustomerId), read_text(o, "subscriptionId", s.subscriptionId),
        read_text(o, "subscriptionStatus", s.subscriptionStatus), read_bool(o, "comp", s.comp)}) {
    if (!step) return std::unexpected(step.error());
  }
  if (auto it = o.find("last5Charges"); it != o.end()) {
    if (!it->is_array()) return wrong_type("last5Charges", "a list");
    s.last5Charges.assign(it->begin(), it->end());
  }
  return s;
}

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
  OrderedJson charges = OrderedJson::array();
  for (const auto& c : s.last5Charges) charges.push_back(c);
  o["last5Charges"] = std::move(charges);
  return json_text(o);
}

}  // namespace zorvik::model
