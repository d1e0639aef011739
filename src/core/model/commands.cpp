#include "core/model/commands.h"

#include <fmt/format.h>

#include <limits>

#include "core/model/account_web.h"
#include "core/model/byo_key.h"
#include "core/model/metered_account.h"
#include "core/model/provider_catalog.h"

namespace zorvik::model {

foundation::CommandOutcome provider_catalog_list_body(const foundation::CommandRequest&) {
  OrderedJson entries = OrderedJson::array();
  for (const auto& entry : provider_catalog_entries()) entries.push_back(provider_catalog_entry_json(entry));
  return entries;
}

foundation::CommandOutcome provider_catalog_lookup_body(const foundation::CommandRequest& call) {
  auto key = ZORVIK_TRY(foundation::arg_string(call, "key"));
  auto entry = provider_catalog_find(key);
  if (!entry) return OrderedJson(nullptr);
  return provider_catalog_entry_json(*entry);
}

foundation::CommandOutcome provider_catalog_match_body(const foundation::CommandRequest& call) {
  auto text = ZORVIK_TRY(foundation::arg_string(call, "text"));
  OrderedJson answer = OrderedJson::object();
  answer["suggestedKeys"] = provider_catalog_match(text);
  return answer;
}

namespace {

// The record under "args", as the shell reads it before a body runs: a missing or ill-typed
// member rejects the call with the shell's argument error and nothing is sent.
template <typename T, typename Reader>
std::expected<T, OrderedJson> read_args(const foundation::CommandRequest& call, Reader read) {
  auto args = ZORVIK_TRY(foundation::arg_value(call, "args"));
  Result<T> record = read(args);
  if (!record)
    return std::unexpected(
        OrderedJson(fmt::format("invalid args `args` for command `{}`: {}", call.name, record.error().message)));
  return std::move(*record);
}

Result<std::uint32_t> read_threshold_args(const Json& args) {
  ZORVIK_TRY(json_field::is_object(args, "SetRechargeThresholdArgs"));
  auto cents = ZORVIK_TRY(json_field::u64(args, "rechargeThresholdCents"));
  if (cents > std::numeric_limits<std::uint32_t>::max())
    return fail(tool_error_parse(fmt::format("invalid value: integer `{}`, expected u32", cents)));
  return static_cast<std::uint32_t>(cents);
}

Result<std::string> read_checkout_args(const Json& args) {
  ZORVIK_TRY(json_field::is_object(args, "CreateCheckoutSessionArgs"));
  return json_field::string(args, "tier");
}

foundation::CommandOutcome rejected(const Error& error) {
  return std::unexpected(foundation::command_error_rejection(error));
}

}  // namespace

foundation::CommandOutcome billing_status_body(const foundation::CommandRequest&) {
  auto status = model::fetch_billing_status();
  if (!status) return rejected(status.error());
  return OrderedJson::parse(model::write_billing_status(*status));
}

foundation::CommandOutcome billing_set_recharge_threshold_body(const foundation::CommandRequest& call) {
  auto cents = ZORVIK_TRY(read_args<std::uint32_t>(call, read_threshold_args));
  auto answer = model::set_recharge_threshold(cents);
  if (!answer) return rejected(answer.error());
  return OrderedJson::parse(json_text(*answer));
}

foundation::CommandOutcome billing_create_checkout_session_body(const foundation::CommandRequest& call) {
  auto tier = ZORVIK_TRY(read_args<std::string>(call, read_checkout_args));
  auto session = model::create_checkout_session(tier);
  if (!session) return rejected(session.error());
  return model::checkout_session_json(*session);
}

foundation::CommandOutcome account_web_open_body(const foundation::CommandRequest&) {
  auto claim = model::account_web_open();
  if (!claim) return rejected(claim.error());
  return model::account_web_claim_json(*claim);
}

foundation::CommandOutcome byo_key_save_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(read_args<model::SaveByoKeyArgs>(call, model::read_save_byo_key_args));
  auto saved = model::byo_key_save(args);
  secure_wipe(args.key);
  if (!saved) return rejected(saved.error());
  return OrderedJson(nullptr);
}

foundation::CommandOutcome byo_key_status_body(const foundation::CommandRequest&) {
  return model::byo_key_status_json(model::byo_key_status());
}

}  // namespace zorvik::model
