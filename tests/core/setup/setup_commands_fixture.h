// Fixtures of the setup area's tests: its command rows run by name as the command router would.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/setup/commands.h"
#include "support/command_rows.h"

namespace zorvik::test {

inline foundation::CommandOutcome run_setup_command(std::string_view name, const Json& args = Json::object()) {
  return call_command_row(setup::kCommandRows, name, args, "wizard");
}

// The answer or the rejection as compact JSON text.
inline std::string setup_outcome_text(const foundation::CommandOutcome& outcome) {
  return json_text(outcome ? *outcome : outcome.error());
}

}  // namespace zorvik::test
