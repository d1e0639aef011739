#include "core/launcher/os_handler.h"

#include <fmt/format.h>

#include <optional>

#include "base/slot.h"
#include "platform/child_process.h"

namespace zorvik::launcher {

namespace {

using Clock = std::chrono::steady_clock;
using foundation::OutboundStop;

// How often the wait looks at the lease; an engaged stop is acted on within this time.
constexpr std::chrono::milliseconds kStopCheckInterval{25};

// gio rather than xdg-open: without a detected desktop, xdg-open runs the browser in the
// foreground, so the wait would last as long as the browser and a stop would kill it.
constexpr std::string_view kHandlerProgram = "/usr/bin/gio";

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
  return {std::filesystem::path(kHandlerProgram), kHandlerLimit};
}

std::string exit_text(const platform::ChildExit& exit) {
  if (exit.signal != 0) return fmt::format("signal: {}", exit.signal);
  if (exit.code >= 0) return fmt::format("exit code: {}", exit.code);
  return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(exit.code));
}

}  // namespace

Error spawn_failed_error(std::string message) { return tool_error_with_message("spawn_failed", std::move(message)); }

Error launcher_cancelled_error(OutboundStop reason) {
  switch (reason) {
    case OutboundStop::halted:
      return tool_error_new("input_cancelled", "launcher operation terminated by global halt");
    case OutboundStop::approval_pending:
      return tool_error_new("input_cancelled", "launcher operation terminated while human approval is pending");
    case OutboundStop::lease_expired:
      break;
  }
  return tool_error_new("input_cancelled", "launcher operation cancelled because its execution lease expired");
}

Result<void> launch_via_os_handler(LaunchTarget kind, const std::string& target) {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(launcher_cancelled_error(lease.error()));
  const Handler chosen = handler();

  platform::ChildSpec spec;
  spec.argv = {chosen.program.string(), kind == LaunchTarget::desktop_entry ? "launch" : "open", target};
  auto child = platform::ChildProcess::start(spec);
  if (!child) return fail(spawn_failed_error("OS launch handler: " + child.error().message()));

  // The handler's group goes before the call answers, so nothing it started is left waiting.
  const auto abandon = [&](Error error) -> Result<void> {
    child->kill_group();
    (void)child->wait();
    return fail(std::move(error));
  };
  const auto deadline = Clock::now() + chosen.limit;
  for (;;) {
    const auto step = std::min(Clock::now() + kStopCheckInterval, deadline);
    const auto activity = child->pump_output([](platform::ChildOutput, std::string_view) {}, step);
    if (activity.failure)
      return abandon(spawn_failed_error("wait for OS launch handler: " + activity.failure.message()));
    if (activity.exited) {
      const auto exit = child->wait();
      if (!exit) return fail(spawn_failed_error("wait for OS launch handler: the handler could not be reaped"));
      if (exit->code == 0 && exit->signal == 0) return {};
      return fail(spawn_failed_error("OS launch handler exited with " + exit_text(*exit)));
    }
    if (auto stop = foundation::outbound_lease_stop(lease->epoch())) return abandon(launcher_cancelled_error(*stop));
    if (Clock::now() >= deadline) {
      return abandon(
          spawn_failed_error(fmt::format("OS launch handler did not exit within {} seconds",
                                         std::chrono::duration_cast<std::chrono::seconds>(chosen.limit).count())));
    }
  }
}

#ifdef ZORVIK_TEST_SEAMS
void set_os_handler_for_testing(std::filesystem::path program, std::chrono::milliseconds limit) {
  test_handler.put(Handler{std::move(program), limit});
}

void reset_os_handler_for_testing() { test_handler.clear(); }
#endif

}  // namespace zorvik::launcher
