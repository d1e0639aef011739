// The program's broker in the tests: made over the program's tool table among the program's
// services before any test runs, as the program's entry does, and a scope that plays some tools in place of their
// real runs. A test that needs a broker to itself makes its own.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/broker/broker.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::test {

// The broker the page commands and the turns' services use in the tests.
broker::Broker& program_broker();

using PlayedRun = std::function<Result<Json>(const toolkit::ToolCall&)>;

// One tool whose run is played: its spec stays the program's (reader and hooks) unless
// `spec` is given, and its run calls `run`.
struct PlayedTool {
  std::string_view name;
  PlayedRun run;
};

// For its lifetime the program's broker runs `table`, or the program's table with the played tools' runs
// in place; the table before is installed again at its end. At most four tools are played at
// once (their runs sit in fixed slots that plain function pointers in a `ToolSpec` can reach).
class ScopedToolTable {
 public:
  explicit ScopedToolTable(toolkit::ToolTable table);
  explicit ScopedToolTable(std::initializer_list<PlayedTool> played);
  ScopedToolTable(const ScopedToolTable&) = delete;
  ScopedToolTable& operator=(const ScopedToolTable&) = delete;
  ~ScopedToolTable();

 private:
  toolkit::ToolTable before_;
  std::vector<toolkit::ToolSpec> specs_;
};

}  // namespace zorvik::test
