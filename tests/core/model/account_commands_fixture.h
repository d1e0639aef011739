// Runs the model area's command rows as the dispatcher would, by name, with the page's arguments.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/model/commands.h"

namespace zorvik::test {

inline CommandOutcome run_model_command(std::string_view name, const Json& args = Json::object()) {
  for (const CommandRow& row : model::command_rows()) {
    if (row.name == name) return row.body(CommandRequest{name, args, "main", nullptr});
  }
  ADD_FAILURE() << "no row " << name;
  return std::unexpected(OrderedJson("no row"));
}

// The answer or the rejection as compact JSON text, for comparing whole values.
inline std::string outcome_text(const CommandOutcome& outcome) {
  return json_text(outcome ? *outcome : outcome.error());
}

}  // namespace zorvik::test
