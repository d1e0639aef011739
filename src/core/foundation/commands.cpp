#include "core/foundation/commands.h"

#include "core/foundation/input_halt.h"
#include "core/foundation/safety_report.h"

namespace zorvik::foundation {

namespace {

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

const CommandRow kRows[] = {
    {"input_halt_engage", input_halt_engage_body},
    {"input_halt_release", input_halt_release_body},
    {"input_halt_status", input_halt_status_body},
    {"safety_scan", safety_scan_body},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace zorvik::foundation
