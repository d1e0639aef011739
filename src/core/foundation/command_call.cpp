#include "core/foundation/command_call.h"

#include <fmt/format.h>

namespace zorvik::foundation {

namespace {

OrderedJson missing_key(const CommandRequest& call, std::string_view key) {
  return OrderedJson(fmt::format("command {} missing required key {}", call.name, key));
}

OrderedJson wrong_type(const CommandRequest& call, std::string_view key, const Json& got, std::string_view expected) {
  return invalid_arg_rejection(call, key,
                               fmt::format("invalid type: {}, expected {}",
                                           json_kind_name(got.type(), JsonKindWords::sequence_or_map), expected));
}

const Json* find_arg(const CommandRequest& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

OrderedJson invalid_arg_rejection(const CommandRequest& call, std::string_view key, std::string_view reason) {
  return OrderedJson(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, reason));
}

CommandOutcome command_answer_to_json(Result<OrderedJson> outcome) {
  if (outcome) return std::move(*outcome);
  return std::unexpected(command_error_rejection(outcome.error()));
}

std::expected<std::string, OrderedJson> arg_string(const CommandRequest& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr) return std::unexpected(missing_key(call, key));
  if (!v->is_string()) return std::unexpected(wrong_type(call, key, *v, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, OrderedJson> arg_optional_string(const CommandRequest& call,
                                                                           std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(call, key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, OrderedJson> arg_bool(const CommandRequest& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr) return std::unexpected(missing_key(call, key));
  if (!v->is_boolean()) return std::unexpected(wrong_type(call, key, *v, "a boolean"));
  return v->get<bool>();
}

std::expected<Json, OrderedJson> arg_value(const CommandRequest& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr) return std::unexpected(missing_key(call, key));
  return *v;
}

Result<OrderedJson> command_error_to_value(const Error& error) {
  OrderedJson value = OrderedJson::object();
  value["kind"] = error.code;
  value["message"] = error.message;
  // Free-form details: a plain object, so its keys come out in byte order.
  if (error.details) value["debug"] = OrderedJson(*error.details);
  // The page must get every byte as given: refuse what the writer would have to replace.
  ZORVIK_TRY(json_text_strict(value));
  return value;
}

OrderedJson command_error_rejection(const Error& error) {
  auto value = command_error_to_value(error);
  if (!value) return OrderedJson(value.error().message);
  return std::move(*value);
}

std::expected<bool, OrderedJson> command_reply_to_json(Result<bool> outcome) {
  if (outcome) return *outcome;
  return std::unexpected(command_error_rejection(outcome.error()));
}

std::expected<void, OrderedJson> command_status_to_json(Result<void> outcome) {
  if (outcome) return {};
  return std::unexpected(command_error_rejection(outcome.error()));
}

CommandOutcome outcome_of_text(TextOutcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return std::unexpected(OrderedJson("the command answered no text"));
  auto value = parse_ordered_json_strict(**outcome);
  if (!value) return std::unexpected(command_error_rejection(value.error()));
  return std::move(*value);
}

}  // namespace zorvik::foundation
