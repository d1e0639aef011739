// The application's own front-end commands as far as this build has their bodies, and the
// call record the shell hands them. A name without a body here is answered by the shell with
// "Command {name} not found".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/foundation/json.h"
#include "lib/app_handle.h"

namespace zorvik::app {

// The answer channel of one call: answered once, from any thread.
class CommandReply {
 public:
  virtual ~CommandReply() = default;
  virtual void resolve(std::string value_json) = 0;
  virtual void reject(std::string error_json) = 0;
};

struct CommandCall {
  std::string name;
  Json args;
  std::string window_label;
  AppHandle app;
  std::shared_ptr<CommandReply> reply;
};

struct CommandError {
  std::string kind;
  std::string message;
};
std::string command_error_json(const CommandError& error);

// True when the name has a body here and its task has been started; false leaves the call
// unanswered for the shell.
bool dispatch_app_command(CommandCall call);

// Bodies kept by the shell.
Result<void> wizard_summon_overlay(AppShell& app);

}  // namespace zorvik::app
