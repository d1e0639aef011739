// Fixtures of the setup area's tests: its command rows run by name as the command router would.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/setup/commands.h"

namespace zorvik::test {

inline foundation::CommandOutcome run_setup_command(std::string_view name, const Json& args = Json::object()) {
  for (const foundation::CommandRow& row : setup::kCommandRows) {
    if (row.name == name) return row.body(foundation::CommandRequest{name, args, "wizard", nullptr});
  }
  ADD_FAILURE() << "no row " << name;
  return std::unexpected(OrderedJson("no row"));
}

// The answer or the rejection as compact JSON text.
inline std::string setup_outcome_text(const foundation::CommandOutcome& outcome) {
  return json_text(outcome ? *outcome : outcome.error());
}

}  // namespace zorvik::test
