// The single entry of the pages' calls into the back end: matches a command name against the
// command table and runs the command's body as a task on the shared runtime.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/foundation/command_call.h"

namespace zorvik::app {

// The answer channel of one call: answered once, from any thread, with JSON texts.
class CommandReply {
 public:
  virtual ~CommandReply() = default;
  virtual void resolve(std::string value_json) = 0;
  virtual void reject(std::string error_json) = 0;
  // An answer already written, shared with the body that keeps it: a channel that wraps the text
  // takes it from here without a copy of its own; any other is given a copy.
  virtual void resolve_text(foundation::AnswerText value_json) { resolve(std::string(*value_json)); }
};

struct CommandCall {
  std::string name;
  Json args = Json::object();  // the page's arguments, one key per parameter
  std::string window_label;    // the calling window, supplied by the shell
  foundation::AppHandle app;   // supplied by the shell, never read from the arguments
  std::shared_ptr<CommandReply> reply;
  // What the composition root made for the process, supplied by the shell; none: the bodies run
  // without the broker and the channel runtime.
  const foundation::ProgramServices* services = nullptr;
};

// The application handle's own event emission to every window, as the bodies that notify
// the pages take it.
foundation::EventSink window_event_sink(const foundation::AppHandle& app);
// The call as the bodies see it; it borrows the call's name, arguments and label.
foundation::CommandRequest command_request(const CommandCall& call);

// The pages' commands: every area's rows and the names of the commands not built yet, joined
// when the program is compiled. The compilation fails when a name is listed twice, is not a
// command name, or the count differs from this one, so that no command goes missing unnoticed.
inline constexpr std::size_t kCommandCount = 154;
std::span<const foundation::CommandRow, kCommandCount> command_table();

// What is wrong with a table of rows ("" when nothing): a name listed twice or not made of 8 to
// 40 lower-case letters and underscores.
constexpr std::string_view command_table_fault(std::span<const foundation::CommandRow> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view name = rows[i].name;
    if (name.size() < 8 || name.size() > 40) return "a name is not 8 to 40 characters long";
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || c == '_')) return "a name holds a character other than a-z and _";
    for (std::size_t j = 0; j < i; ++j)
      if (rows[j].name == name) return "a name is listed twice";
  }
  return "";
}

// Index of the name in the table: whole-name, byte-for-byte, no folding.
std::optional<std::size_t> match_command_name(std::string_view name);

// Starts the command's task and returns true when the name is in the table; returns false
// (leaving the answer to the shell) otherwise.
bool route_app_command(CommandCall call);
// The body of a command, or none while it is not built.
foundation::CommandBody command_body(std::size_t index);
// Runs a matched call on the calling thread (the task's work) and answers it: with the row's text
// body where it has one, else with its body's value written out.
void run_command(CommandCall call, std::size_t index);

// What the shell answers for a name that is not in the table.
OrderedJson command_not_found(std::string_view name);

}  // namespace zorvik::app
