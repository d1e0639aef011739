// The single entry of the pages' calls into the back end: matches a command name against the
// fixed table and runs the command's body as a task on the shared runtime.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/command_error.h"
#include "core/foundation/input_halt.h"
#include "base/json.h"
#include "app/app_handle.h"

namespace zorvik::app {

// Resolved with a value, or rejected with one (a JSON string or a command error object).
using CommandOutcome = std::expected<OrderedJson, OrderedJson>;

// The answer channel of one call: answered once, from any thread, with JSON texts.
class CommandReply {
 public:
  virtual ~CommandReply() = default;
  virtual void resolve(std::string value_json) = 0;
  virtual void reject(std::string error_json) = 0;
};

struct CommandCall {
  std::string name;
  Json args = Json::object();  // the page's arguments, one key per parameter
  std::string window_label;    // the calling window, supplied by the shell
  AppHandle app;               // supplied by the shell, never read from the arguments
  std::shared_ptr<CommandReply> reply;
};

// The application handle's own event emission to every window, as the bodies that notify
// the pages take it.
input_halt::EventSink window_event_sink(const AppHandle& app);

using CommandBody = std::function<CommandOutcome(const CommandCall&)>;

inline constexpr std::size_t kCommandCount = 152;
extern const std::array<std::string_view, kCommandCount> kCommandNames;

// Index of the name in the table: whole-name, byte-for-byte, no folding.
std::optional<std::size_t> match_command_name(std::string_view name);

// Starts the command's task and returns true when the name is in the table; returns false
// (leaving the answer to the shell) otherwise.
bool dispatch_app_command(CommandCall call);
// The body registered for a command, or none while it is not built.
const CommandBody* command_body(std::size_t index);
// Runs a matched call on the calling thread (the task's work) and answers it.
void run_command(CommandCall call, std::size_t index);

// What the shell answers for a name that is not in the table.
OrderedJson command_not_found(std::string_view name);

// Outcomes of bodies that answer yes/no or bare success.
std::expected<bool, OrderedJson> command_reply_to_json(Result<bool> outcome);
std::expected<void, OrderedJson> command_status_to_json(Result<void> outcome);
// An error as the rejection value (its command error object, or the writer's error text).
OrderedJson command_error_rejection(const Error& error);

// Reading a body's parameters. Rejections: "command {command} missing required key {key}"
// and "invalid args `{key}` for command `{command}`: {reason}".
std::expected<std::string, OrderedJson> arg_string(const CommandCall& call, std::string_view key);
std::expected<std::optional<std::string>, OrderedJson> arg_optional_string(const CommandCall& call,
                                                                           std::string_view key);
std::expected<bool, OrderedJson> arg_bool(const CommandCall& call, std::string_view key);
std::expected<Json, OrderedJson> arg_value(const CommandCall& call, std::string_view key);

}  // namespace zorvik::app
