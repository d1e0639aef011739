// The program's one table of tools: every tool area's specs joined once, checked against the
// catalogue and handed to the broker at start. The smoke check reports a mismatch by name.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::app {

// The catalogue's tools whose area this build does not hold yet; each answers "<tool> is not
// available in this build".
std::span<const std::string_view> tools_not_built();

// Every area's specs, joined.
toolkit::ToolTable program_tool_table();

// The join's check against the catalogue (see broker::check_tool_table).
Result<void> check_program_tool_table();

// Makes the program's one broker over the joined table and hands it to the page commands and the
// turns; called once at the start of every process.
void install_program_tools();

}  // namespace zorvik::app
