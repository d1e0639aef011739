// The pages' shell commands of the areas that keep objects per window (images, menus, tray
// icons, resources) and of paths: their rows, the readers of their arguments and the one entry
// the shell's command table calls. Each area's bodies live in its own file
// (image_commands.cpp, menu_commands.cpp, path_commands.cpp, tray_commands.cpp). Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/foundation/command_call.h"
#include "desktop/window_resources.h"

namespace zorvik::desktop {

class WebShell;

using foundation::CommandOutcome;
using foundation::CommandRequest;

struct ResourceCommandRow {
  std::string_view name;  // "plugin:menu|append"
  foundation::CommandBody body;
};

std::span<const ResourceCommandRow> image_command_rows();
std::span<const ResourceCommandRow> menu_command_rows();
std::span<const ResourceCommandRow> path_command_rows();
std::span<const ResourceCommandRow> tray_command_rows();

// The outcome of one of these commands; none when the name is none of them.
std::optional<foundation::CommandOutcome> answer_resource_command(const foundation::CommandRequest& call);

// The shell of a call, for the bodies that reach its windows; none outside the shell.
WebShell* shell_of(const foundation::CommandRequest& call);

// Readers of the arguments, with the texts of a bad argument.
std::expected<Json, OrderedJson> arg_present(const foundation::CommandRequest& call, std::string_view key);
// The member, or null when absent or null.
const Json* arg_optional(const foundation::CommandRequest& call, std::string_view key);
std::expected<std::optional<bool>, OrderedJson> arg_optional_bool(const foundation::CommandRequest& call,
                                                                  std::string_view key);
std::expected<std::uint32_t, OrderedJson> arg_u32(const foundation::CommandRequest& call, std::string_view key);
std::expected<std::optional<double>, OrderedJson> arg_optional_number(const foundation::CommandRequest& call,
                                                                      std::string_view key);
// A whole number from 0 to `max`, however the JSON reader typed it; none for anything else.
std::optional<std::uint64_t> json_whole_number(const Json& value, std::uint64_t max);

// "invalid type: a string, expected an unsigned integer" for a value that is not what `expected`
// names.
OrderedJson arg_wrong_type(const foundation::CommandRequest& call, std::string_view key, const Json& got,
                           std::string_view expected);
// "{command}: {reason}", for a call whose arguments are right but that cannot be carried out.
OrderedJson command_refusal(const foundation::CommandRequest& call, std::string_view reason);

// The calling window's object of the rid in `key`, of kind T; a rid unknown in this window, or of
// an object of another kind, is a bad argument.
std::expected<std::shared_ptr<WindowResource>, OrderedJson> arg_any_resource(const foundation::CommandRequest& call,
                                                                             std::string_view key, const Json& value);
template <typename T>
std::expected<std::shared_ptr<T>, OrderedJson> arg_resource_value(const foundation::CommandRequest& call,
                                                                  std::string_view key, const Json& value,
                                                                  std::string_view kind_words) {
  auto any = ZORVIK_TRY(arg_any_resource(call, key, value));
  auto typed = std::dynamic_pointer_cast<T>(any);
  if (!typed)
    return std::unexpected(foundation::invalid_arg_rejection(
        call, key,
        "resource " + value.dump() + " is " + std::string(any->kind_words()) + ", not " + std::string(kind_words)));
  return typed;
}
template <typename T>
std::expected<std::shared_ptr<T>, OrderedJson> arg_resource(const foundation::CommandRequest& call,
                                                            std::string_view key, std::string_view kind_words) {
  auto value = ZORVIK_TRY(arg_present(call, key));
  return arg_resource_value<T>(call, key, value, kind_words);
}

// The object answered for a new resource: {"rid": ..., "id": ...}.
OrderedJson resource_answer(ResourceId rid, std::string_view id);

}  // namespace zorvik::desktop
