// The program's one table of tools: every tool area's specs joined once, checked against the
// catalogue and handed to the broker at start. The smoke check reports a mismatch by name.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "core/foundation/program_services.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::app {

// The catalogue's tools whose area this build does not hold yet; each answers "<tool> is not
// available in this build".
std::span<const std::string_view> tools_not_built();

// Every area's specs, joined.
toolkit::ToolTable program_tool_table();

// The join's check against the catalogue (see broker::check_tool_table).
Result<void> check_program_tool_table();

// What the composition root makes once for the process, on the first call: the program's one
// broker over the joined table, whose calls are handed these services; the desktop adds its channel
// runtime before its first command (ProgramChannels). Never freed: a turn or a decision may still
// run a call as the process exits.
foundation::ProgramServices& program_services();

// Makes the program's services; called once at the start of every process, before any thread that
// may reach them.
void install_program_tools();

}  // namespace zorvik::app
