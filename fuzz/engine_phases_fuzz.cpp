// The engine's readers of model answers (planner, reflector, checkpoint, responder and the
// argument repair, strict and lenient): any bytes are read or refused without a fault. What a
// plan or a repair names then goes where the turn sends it: the plan check against the tool's
// contract and the step preview, whatever the depth or size of its arguments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/argument_validation.h"
#include "core/engine/phase_outputs.h"
#include "core/engine/turn_progress.h"

namespace {

namespace engine = zorvik::engine;
using zorvik::Json;

constexpr std::string_view kTurn = "fuzz-turn";

// The plan check and the preview of one call, as the turn runs them.
void check_and_preview(std::string_view tool, const Json& args) {
  (void)zorvik::broker::check_tool_in_agent_catalog(0, tool, args);
  engine::progress_add_step(kTurn, 1, 1, tool, args, std::nullopt);
}

// The repair answer's "repairs" as the turn reads them: {index, args} objects, whose args replace
// a planned call's; they are checked as the call of mcp.call (whose contract takes any object as
// its arguments) and of a tool with a closed contract.
void repaired_calls(const Json& value) {
  if (!value.is_object()) return;
  const auto repairs = value.find("repairs");
  if (repairs == value.end() || !repairs->is_array()) return;
  for (const Json& element : *repairs) {
    if (!element.is_object()) continue;
    const auto args = element.find("args");
    if (args == element.end() || !args->is_object()) continue;
    check_and_preview("mcp.call", *args);
    check_and_preview("files.read", *args);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    engine::register_turn_progress(kTurn);
    return true;
  }();
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto plan = engine::read_planner_output(text)) {
    for (const auto& call : plan->tool_calls) check_and_preview(call.tool, call.args);
  }
  (void)engine::read_reflector_output(text);
  (void)engine::read_reflector_answer(text);
  (void)engine::read_checkpoint_output(text);
  (void)engine::read_responder_output(text);
  (void)engine::read_responder_answer(text);
  (void)engine::strip_json_fence(text);
  if (auto repair = engine::read_argument_repair_answer(text)) repaired_calls(*repair);
  return 0;
}
