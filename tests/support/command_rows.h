// An area's command row called as the dispatcher would call it, by name from one window; a name
// the table lacks fails the test and answers a rejection. `services` are what the composition root
// would hand the call.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "base/json.h"
#include "core/foundation/command_call.h"

namespace zorvik::test {

inline foundation::CommandOutcome call_command_row(std::span<const foundation::CommandRow> rows, std::string_view name,
                                                   const Json& args, std::string_view window = "overlay",
                                                   const foundation::ProgramServices* services = nullptr) {
  for (const foundation::CommandRow& row : rows) {
    if (row.name == name) return row.body(foundation::CommandRequest{name, args, window, nullptr, nullptr, services});
  }
  ADD_FAILURE() << "no command row " << name;
  return std::unexpected(OrderedJson("no command row"));
}

}  // namespace zorvik::test
