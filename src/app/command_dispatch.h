// The single entry of the pages' calls into the back end: matches a command name against the
// fixed table and runs the command's body as a task on the shared runtime.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "base/json.h"
#include "core/foundation/command_call.h"

namespace zorvik::app {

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
EventSink window_event_sink(const AppHandle& app);
// The call as the areas' bodies see it; it borrows the call's name, arguments and label.
CommandRequest command_request(const CommandCall& call);

// Bodies whose work is the application's own (its windows) see the whole call.
using AppCommandBody = std::function<CommandOutcome(const CommandCall&)>;
struct AppCommandRow {
  std::string_view name;
  AppCommandBody body;
};

inline constexpr std::size_t kCommandCount = 152;
extern const std::array<std::string_view, kCommandCount> kCommandNames;

// Index of the name in the table: whole-name, byte-for-byte, no folding.
std::optional<std::size_t> match_command_name(std::string_view name);

// Starts the command's task and returns true when the name is in the table; returns false
// (leaving the answer to the shell) otherwise.
bool dispatch_app_command(CommandCall call);
// The body registered for a command, or none while it is not built.
const AppCommandBody* command_body(std::size_t index);
// Runs a matched call on the calling thread (the task's work) and answers it.
void run_command(CommandCall call, std::size_t index);

// What the shell answers for a name that is not in the table.
OrderedJson command_not_found(std::string_view name);

}  // namespace zorvik::app
