/*
 * Hands one target to the desktop's handler program under an outbound lease and maps each way this
 * can end to success, "input_cancelled" or "spawn_failed". The lease is taken first, then program
 * and time limit are chosen together, and during the wait a callback asks the lease whether to
 * stop. The callback leaves its reason in a local variable, from which the cancellation text is
 * made afterwards.
 */
#include "core/launcher/os_handler.h"

#include <optional>

#include "base/slot.h"
#include "platform/desktop_handover.h"

namespace zorvik::launcher {

namespace {

using foundation::OutboundStop;

struct Handler {
  std::filesystem::path program;
  std::chrono::milliseconds limit;
};

#ifdef ZORVIK_TEST_SEAMS
Slot<Handler> test_handler;
#endif

Handler handler() {
#ifdef ZORVIK_TEST_SEAMS
  if (auto chosen = test_handler.get()) return *chosen;
#endif
  return {std::filesystem::path(platform::kDesktopHandlerProgram), kHandlerLimit};
}

}  // namespace

Error spawn_failed_error(std::string message) { return tool_error_with_message("spawn_failed", std::move(message)); }

Error launcher_cancelled_error(OutboundStop reason) {
  switch (reason) {
    case OutboundStop::halted:
      return tool_error_new("input_cancelled", "launcher operation terminated by global halt");
    case OutboundStop::approval_pending:
      return tool_error_new("input_cancelled", "launcher operation terminated while human approval is pending");
    // Leaves the switch for the return below it, so a value outside the enumerators gets a text
    // too.
    case OutboundStop::lease_expired:
      break;
  }
  return tool_error_new("input_cancelled", "launcher operation cancelled because its execution lease expired");
}

Result<void> launch_via_os_handler(LaunchTarget kind, const std::string& target) {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(launcher_cancelled_error(lease.error()));
  const Handler chosen = handler();
  std::optional<OutboundStop> stop;
  platform::DesktopHandOver request;
  request.kind = kind == LaunchTarget::desktop_entry ? platform::DesktopHandOverKind::desktop_entry
                                                     : platform::DesktopHandOverKind::url;
  request.target = target;
  request.program = chosen.program;
  request.limit = chosen.limit;
  // Refers to stop and lease in this frame, so the request must not be used after this function
  // returns. The reason is stored because the hand-over's failure says only that it was stopped.
  request.stopped = [&] {
    stop = foundation::outbound_lease_stop(lease->epoch());
    return stop.has_value();
  };
  auto handed = platform::hand_over_to_desktop(request);
  if (handed) return {};
  if (handed.error().failure == platform::DesktopHandOverFailure::stopped && stop)
    return fail(launcher_cancelled_error(*stop));
  return fail(spawn_failed_error(std::move(handed.error().message)));
}

#ifdef ZORVIK_TEST_SEAMS
void set_os_handler_for_testing(std::filesystem::path program, std::chrono::milliseconds limit) {
  test_handler.put(Handler{std::move(program), limit});
}

void reset_os_handler_for_testing() { test_handler.clear(); }
#endif

}  // namespace zorvik::launcher
