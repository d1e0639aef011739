// What every front-end command body shares: the call as a body sees it, its outcome, the
// readers of its arguments and the forms of a rejection. Each area keeps its bodies in
// core/<area>/commands.cpp and exports their rows in its commands.h; the application's command
// table joins the rows when the program is compiled and runs them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/app_shell.h"
#include "core/foundation/program_services.h"

namespace zorvik::foundation {

// Events to every window of the application. The shell supplies it; bodies that notify the
// pages ignore its error.
using EventSink = std::function<Result<void>(std::string_view event, const Json& payload)>;

// One call of a command, borrowed from the command router for the length of the body's run.
struct CommandRequest {
  std::string_view name;
  const Json& args;  // the page's arguments, one key per parameter
  std::string_view window_label;
  EventSink events;
  // The application, for the bodies whose work is its windows'; none outside the shell.
  AppHandle app = nullptr;
  // What the composition root made for the process; none where a body needs none of it.
  const ProgramServices* services = nullptr;
};

// Resolved with a value, or rejected with one (a JSON string or a command error object).
using CommandOutcome = std::expected<OrderedJson, OrderedJson>;
using CommandBody = CommandOutcome (*)(const CommandRequest&);

// A resolved answer already written as its compact JSON text (what the command router would write
// of the value), shared and never changed. A body whose answer is large and mostly the same from
// call to call keeps it, so that a call with nothing changed neither builds the value again nor
// writes it out.
using AnswerText = std::shared_ptr<const std::string>;
using TextOutcome = std::expected<AnswerText, OrderedJson>;
using TextBody = TextOutcome (*)(const CommandRequest&);

// A command's name and the body that answers it; a row without a body names a command that is
// not built yet. Rows are constants, so that the whole table is checked when it is compiled.
struct CommandRow {
  std::string_view name;
  CommandBody body = nullptr;
  // The same answer as `body`'s, as its text: the router writes this one where it is given, and
  // `body` is what callers that look inside the answer get (the text read back).
  TextBody text_body = nullptr;
};

// A text body's outcome as a value: the text read back, or the same rejection.
CommandOutcome outcome_of_text(TextOutcome outcome);

// Reading a body's parameters. Rejections: "command {command} missing required key {key}"
// and "invalid args `{key}` for command `{command}`: {reason}".
std::expected<std::string, OrderedJson> arg_string(const CommandRequest& call, std::string_view key);
std::expected<std::optional<std::string>, OrderedJson> arg_optional_string(const CommandRequest& call,
                                                                           std::string_view key);
std::expected<bool, OrderedJson> arg_bool(const CommandRequest& call, std::string_view key);
std::expected<Json, OrderedJson> arg_value(const CommandRequest& call, std::string_view key);
// "invalid args `{key}` for command `{command}`: {reason}"
OrderedJson invalid_arg_rejection(const CommandRequest& call, std::string_view key, std::string_view reason);
// A record parameter: `read` turns the value into the record, or fails with an error whose
// message says what is wrong with it.
template <typename T>
std::expected<T, OrderedJson> arg_record(const CommandRequest& call, std::string_view key,
                                         Result<T> (*read)(const Json&)) {
  auto value = ZORVIK_TRY(arg_value(call, key));
  auto record = read(value);
  if (!record) return std::unexpected(invalid_arg_rejection(call, key, record.error().message));
  return std::move(*record);
}

// The object a page is given for an error: {"kind": its code, "message": its message} and
// "debug": its details when it has them; fails with the writer's error when a text is not UTF-8.
Result<OrderedJson> command_error_to_value(const Error& error);
// An error as the rejection value (its command error object, or the writer's error text).
OrderedJson command_error_rejection(const Error& error);
// Outcomes of bodies that answer yes/no or bare success.
std::expected<bool, OrderedJson> command_reply_to_json(Result<bool> outcome);
std::expected<void, OrderedJson> command_status_to_json(Result<void> outcome);
// The outcome of a body that answers a JSON value or an error.
CommandOutcome command_answer_to_json(Result<OrderedJson> outcome);

}  // namespace zorvik::foundation
