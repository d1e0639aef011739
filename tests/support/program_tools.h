// The program's tool table in the tests: installed before any test runs, as the program's entry
// installs it, and a scope that plays some tools in place of their real runs.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/toolkit/tool_spec.h"

namespace zorvik::test {

using PlayedRun = std::function<Result<Json>(const toolkit::ToolCall&)>;

// One tool whose run is played: its spec stays the program's (reader and hooks) unless
// `spec` is given, and its run calls `run`.
struct PlayedTool {
  std::string_view name;
  PlayedRun run;
};

// For its lifetime the broker runs `table`, or the program's table with the played tools' runs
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
