// The one-line note a completed tool call hands the turn, composed from the catalogue's note
// template of the tool and the call's arguments with bounded displays. Used by the dispatch's closing
// step.
#pragma once

#include <string>
#include <string_view>

#include "core/broker/records.h"

namespace zorvik::broker {

// The note of a completed call of the invocation's tool. `args_sha256` is the call's keyed
// arguments digest, of which shell.run shows the first 12 characters. A tool whose calls never
// complete (runtime.restart, tools.authored.approve) has the empty note.
std::string tool_call_note(const broker::LocalToolInvocation& invocation, std::string_view args_sha256);

}  // namespace zorvik::broker
