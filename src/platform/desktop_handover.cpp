/*
 * Starts the handler as a child and polls it in short steps until it exits, the caller asks to
 * stop, or the time limit passes. The last two, and a failed poll, share one path that kills the
 * child's group and reaps the child before the error is returned. A child that exits by itself is
 * only reaped, so an application it launched keeps running.
 */
#include "platform/desktop_handover.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "platform/child_process.h"

namespace zorvik::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait asks whether to stop.
constexpr std::chrono::milliseconds kStopCheckInterval{25};

// A signal takes precedence over the code. A negative code is shown as its 32 bits: -1 becomes
// 0xffffffff.
std::string exit_text(const ChildExit& exit) {
  if (exit.signal != 0) return fmt::format("signal: {}", exit.signal);
  if (exit.code >= 0) return fmt::format("exit code: {}", exit.code);
  return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(exit.code));
}

}  // namespace

std::expected<void, DesktopHandOverError> hand_over_to_desktop(const DesktopHandOver& request) {
  using Failure = DesktopHandOverFailure;
  ChildSpec spec;
  spec.argv = {request.program.string(), request.kind == DesktopHandOverKind::desktop_entry ? "launch" : "open",
               request.target};
  auto child = ChildProcess::start(spec);
  if (!child)
    return std::unexpected(DesktopHandOverError{Failure::start, "OS launch handler: " + child.error().message()});

  // The handler's group goes before the answer, so nothing it started is left waiting on it.
  const auto abandon = [&](Failure why, std::string message) {
    child->kill_group();
    (void)child->wait();
    return std::unexpected(DesktopHandOverError{why, std::move(message)});
  };
  const auto deadline = Clock::now() + request.limit;
  for (;;) {
    // The last step is cut short at the deadline when less than 25 ms remain.
    const auto step = std::min(Clock::now() + kStopCheckInterval, deadline);
    const auto activity = child->pump_output([](ChildOutput, std::string_view) {}, step);
    if (activity.failure) return abandon(Failure::wait, "wait for OS launch handler: " + activity.failure.message());
    // Tested before the stop request and the deadline, so a handler that finished during the last
    // step is still reported by its own result.
    if (activity.exited) {
      const auto exit = child->wait();
      if (!exit)
        return std::unexpected(
            DesktopHandOverError{Failure::wait, "wait for OS launch handler: the handler could not be reaped"});
      if (exit->code == 0 && exit->signal == 0) return {};
      return std::unexpected(DesktopHandOverError{Failure::exit, "OS launch handler exited with " + exit_text(*exit)});
    }
    if (request.stopped && request.stopped()) return abandon(Failure::stopped, "OS launch handler stopped");
    if (Clock::now() >= deadline) {
      // The message gives whole seconds, rounded down: a limit of 1500 ms reads as 1.
      return abandon(Failure::time_limit,
                     fmt::format("OS launch handler did not exit within {} seconds",
                                 std::chrono::duration_cast<std::chrono::seconds>(request.limit).count()));
    }
  }
}

}  // namespace zorvik::platform
