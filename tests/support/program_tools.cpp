/*
 * Swaps the tool table of the tests' program broker and puts the earlier one back when the scope
 * ends. A played run may carry captured state, which a plain function pointer cannot, so it is
 * stored in a static slot and the spec gets the function made for that slot's index. A call to a
 * played tool goes through that function to the stored run.
 */
#include "support/program_tools.h"

#include <array>
#include <stdexcept>

#include "app/tool_table.h"
#include "core/broker/broker.h"

namespace zorvik::test {

namespace {

// The program's table is in place before the first test, as after the program's entry.
const bool kInstalled = (app::install_program_tools(), true);

// Shared by all scopes: played tools fill it from index 0 and the end of any scope clears all
// four, so scopes with played tools must not overlap.
std::array<PlayedRun, 4>& slots() {
  static std::array<PlayedRun, 4> runs;
  return runs;
}

template <std::size_t N>
Result<Json> run_slot(const toolkit::ToolCall& call) {
  return slots()[N](call);
}

constexpr std::array<Result<Json> (*)(const toolkit::ToolCall&), 4> kSlotRuns = {run_slot<0>, run_slot<1>, run_slot<2>,
                                                                                 run_slot<3>};

}  // namespace

broker::Broker& program_broker() {
  (void)kInstalled;
  return *broker::broker_of(&app::program_services());
}

ScopedToolTable::ScopedToolTable(toolkit::ToolTable table)
    : before_(broker::test_seams::replace_tools(program_broker(), std::move(table))) {}

ScopedToolTable::ScopedToolTable(std::initializer_list<PlayedTool> played) : before_(program_broker().tools()) {
  // Checked before a slot or the broker's table changes, so a throw leaves both as they were.
  if (played.size() > kSlotRuns.size()) throw std::invalid_argument("at most four tools are played at once");
  const toolkit::ToolTable program = app::program_tool_table();
  std::vector<std::string_view> replaced;
  std::size_t slot = 0;
  for (const PlayedTool& tool : played) {
    toolkit::ToolSpec spec;
    // A name the program's table lacks keeps a default spec, with just its name and run set.
    if (const toolkit::ToolSpec* real = program.find(tool.name)) spec = *real;
    spec.name = tool.name;
    slots()[slot] = tool.run;
    // The same index picks run and function: the second played tool is stored in slot 1 and gets
    // `run_slot<1>`.
    spec.run = kSlotRuns[slot++];
    specs_.push_back(spec);
    replaced.push_back(tool.name);
  }
  // The program's other tools join with their real runs, since the new table replaces the whole of
  // the old one.
  for (const std::string_view name : program.names()) {
    if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) specs_.push_back(*program.find(name));
  }
  broker::test_seams::replace_tools(program_broker(),
                                    toolkit::ToolTable::join({std::span<const toolkit::ToolSpec>(specs_)}));
}

ScopedToolTable::~ScopedToolTable() {
  // The table goes back before the slots are emptied, because calling an empty `std::function`
  // throws.
  broker::test_seams::replace_tools(program_broker(), std::move(before_));
  for (PlayedRun& run : slots()) run = nullptr;
}

}  // namespace zorvik::test
