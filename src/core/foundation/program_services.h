// What the composition root makes once for the process and hands every page command (with its
// `CommandRequest`) and every tool run (with its `ToolCall`): the channel runtime that starts and
// stops the channels' rows, and the broker the approvals and the turns run under. A test makes
// its own and hands it in the same way. Each is held without its type, as a call's grants are:
// this folder sits below the areas that define them, and only those areas read them
// (channels::channel_control, approvals::broker_of, agent::program_broker_of).
#pragma once

#include <any>

namespace zorvik::foundation {

struct ProgramServices {
  // A channels::ChannelControl*; empty in a process that reads no channel (the command line).
  std::any channels;
  // A broker::Broker*.
  std::any broker;
};

}  // namespace zorvik::foundation
