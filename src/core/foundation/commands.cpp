#include "core/foundation/commands.h"

#include "core/foundation/input_halt.h"
#include "core/foundation/safety_report.h"

namespace zorvik::foundation {

CommandOutcome input_halt_engage_body(const CommandRequest& call) { return to_json(input_halt_engage(call.events)); }

CommandOutcome input_halt_release_body(const CommandRequest& call) { return to_json(input_halt_release(call.events)); }

CommandOutcome input_halt_status_body(const CommandRequest&) { return to_json(input_halt_status()); }

CommandOutcome safety_scan_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(read_safety_scan_args(call));
  return safety_scan(args);
}

}  // namespace zorvik::foundation
