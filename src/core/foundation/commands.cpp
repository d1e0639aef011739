#include "core/foundation/commands.h"

#include "core/foundation/input_halt.h"
#include "core/foundation/safety_report.h"

namespace zorvik::foundation {

CommandOutcome input_halt_engage_body(const CommandRequest& call) {
  return input_halt::to_json(input_halt::input_halt_engage(call.events));
}

CommandOutcome input_halt_release_body(const CommandRequest& call) {
  return input_halt::to_json(input_halt::input_halt_release(call.events));
}

CommandOutcome input_halt_status_body(const CommandRequest&) {
  return input_halt::to_json(input_halt::input_halt_status());
}

CommandOutcome safety_scan_body(const CommandRequest& call) {
  auto args = safety::read_safety_scan_args(call);
  if (!args) return std::unexpected(std::move(args.error()));
  return safety::safety_scan(*args);
}

}  // namespace zorvik::foundation
