/*
 * Finds the function behind a page's command name and gives such functions a common way to read
 * their JSON arguments. A call is matched by name against the rows of each area, then against the
 * close command kept here, and the matching body runs with the whole request. Bodies pull their
 * arguments through the readers, which yield either a typed value or a finished error to hand
 * back. An absent argument and a JSON null count as the same thing. Objects are looked up by the
 * calling window's label together with their rid.
 */
#include "desktop/resource_commands.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "desktop/web_shell.h"

namespace zorvik::desktop {

namespace {

// Success is answered with JSON null. A rid that close_window_resource does not accept for this
// window is reported as a bad argument.
foundation::CommandOutcome resources_close(const foundation::CommandRequest& call) {
  auto rid = ZORVIK_TRY(arg_u32(call, "rid"));
  if (!close_window_resource(call.window_label, rid))
    return std::unexpected(
        foundation::invalid_arg_rejection(call, "rid", fmt::format("no resource {} in this window", rid)));
  return OrderedJson(nullptr);
}

constexpr ResourceCommandRow kResourcesCommandRows[] = {{"plugin:resources|close", resources_close}};

}  // namespace

// Takes both of the JSON library's integer types, because a non-negative number may be stored as
// signed. Negative numbers and floats, even 3.0, give none; `max` itself is allowed.
std::optional<std::uint64_t> json_whole_number(const Json& value, std::uint64_t max) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (number > max) return std::nullopt;
  return number;
}

// Null when the request carries no app or one of another type, so callers must check before use.
WebShell* shell_of(const foundation::CommandRequest& call) { return dynamic_cast<WebShell*>(call.app.get()); }

// Returns a copy, which callers can hold independently of the request.
std::expected<Json, OrderedJson> arg_present(const foundation::CommandRequest& call, std::string_view key) {
  const Json* value = arg_optional(call, key);
  if (!value) return std::unexpected(OrderedJson(fmt::format("command {} missing required key {}", call.name, key)));
  return *value;
}

// The pointer leads into the request's own arguments and is valid only while those exist
// unchanged.
const Json* arg_optional(const foundation::CommandRequest& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}

OrderedJson arg_wrong_type(const foundation::CommandRequest& call, std::string_view key, const Json& got,
                           std::string_view expected) {
  return foundation::invalid_arg_rejection(
      call, key,
      fmt::format("invalid type: {}, expected {}", json_kind_name(got.type(), JsonKindWords::sequence_or_map),
                  expected));
}

OrderedJson command_refusal(const foundation::CommandRequest& call, std::string_view reason) {
  return OrderedJson(fmt::format("{}: {}", call.name, reason));
}

// An absent flag is an empty optional, distinct from false, so callers must test presence before
// the value. The number 1 and the string "true" are refused.
std::expected<std::optional<bool>, OrderedJson> arg_optional_bool(const foundation::CommandRequest& call,
                                                                  std::string_view key) {
  const Json* value = arg_optional(call, key);
  if (!value) return std::optional<bool>{};
  if (!value->is_boolean()) return std::unexpected(arg_wrong_type(call, key, *value, "a boolean"));
  return std::optional<bool>(value->get<bool>());
}

std::expected<std::uint32_t, OrderedJson> arg_u32(const foundation::CommandRequest& call, std::string_view key) {
  auto value = ZORVIK_TRY(arg_present(call, key));
  // The first pass allows the full 64-bit range to tell a wrong type from a number that is too
  // big: -1 or 1.5 fails here, while 4294967296 passes and is then refused as out of range.
  if (!json_whole_number(value, std::numeric_limits<std::uint64_t>::max()))
    return std::unexpected(arg_wrong_type(call, key, value, "an unsigned integer"));
  auto number = json_whole_number(value, std::numeric_limits<std::uint32_t>::max());
  if (!number) return std::unexpected(foundation::invalid_arg_rejection(call, key, "out of range for u32"));
  return static_cast<std::uint32_t>(*number);
}

std::expected<std::optional<double>, OrderedJson> arg_optional_number(const foundation::CommandRequest& call,
                                                                      std::string_view key) {
  const Json* value = arg_optional(call, key);
  if (!value) return std::optional<double>{};
  // Integers are accepted and converted to double; NaN and infinities are refused.
  if (!value->is_number() || !std::isfinite(value->get<double>()))
    return std::unexpected(arg_wrong_type(call, key, *value, "a number"));
  return std::optional<double>(value->get<double>());
}

std::expected<std::shared_ptr<WindowResource>, OrderedJson> arg_any_resource(const foundation::CommandRequest& call,
                                                                             std::string_view key, const Json& value) {
  // A number above the id type's maximum gets the wrong-type text here, unlike in arg_u32.
  auto number = json_whole_number(value, std::numeric_limits<ResourceId>::max());
  if (!number) return std::unexpected(arg_wrong_type(call, key, value, "a resource id"));
  const auto rid = static_cast<ResourceId>(*number);
  auto found = find_window_resource(call.window_label, rid);
  if (!found)
    return std::unexpected(
        foundation::invalid_arg_rejection(call, key, fmt::format("no resource {} in this window", rid)));
  return found;
}

OrderedJson resource_answer(ResourceId rid, std::string_view id) {
  OrderedJson answer = OrderedJson::object();
  answer["rid"] = rid;
  answer["id"] = std::string(id);
  return answer;
}

// None means that no row has this name, which differs from an outcome holding an error: there the
// command was found and refused. The first matching row wins, so a name repeated in a later table
// would not be reached.
std::optional<foundation::CommandOutcome> answer_resource_command(const foundation::CommandRequest& call) {
  for (auto rows : {image_command_rows(), menu_command_rows(), path_command_rows(), tray_command_rows(),
                    std::span<const ResourceCommandRow>(kResourcesCommandRows)})
    for (const auto& row : rows)
      if (row.name == call.name) return row.body(call);
  return std::nullopt;
}

}  // namespace zorvik::desktop
