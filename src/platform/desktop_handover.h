// Handing a desktop entry or an address to the desktop: gio launches the entry or opens the
// address in the user's default application and exits, so the wait for it is short and bounded.
// Every part of the program that opens something for the user outside itself goes through here.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorvik::platform {

// gio rather than xdg-open: without a detected desktop, xdg-open runs the browser in the
// foreground, so a wait for it would last as long as the browser.
inline constexpr std::string_view kDesktopHandlerProgram = "/usr/bin/gio";

enum class DesktopHandOverKind { desktop_entry, url };

struct DesktopHandOver {
  DesktopHandOverKind kind = DesktopHandOverKind::url;
  std::string target;
  // Called with "launch" (an entry) or "open" (an address) and the target, nothing else.
  std::filesystem::path program{kDesktopHandlerProgram};
  // Past it, the handler's group is killed.
  std::chrono::milliseconds limit{30'000};
  // Asked every 25 ms while the handler runs; true kills its group at once. None: never.
  std::function<bool()> stopped;
};

enum class DesktopHandOverFailure { start, wait, exit, time_limit, stopped };

struct DesktopHandOverError {
  DesktopHandOverFailure failure;
  // "OS launch handler: <start error>", "wait for OS launch handler: ...", "OS launch handler
  // exited with exit code: N" (or "signal: N"), "OS launch handler did not exit within N
  // seconds", or "OS launch handler stopped".
  std::string message;
};

// Runs the handler in a process group of its own, standard streams on /dev/null, and waits for
// its exit. Whatever it started outlives this call; on any failure but a plain non-zero exit
// its whole group is killed and reaped before the answer.
std::expected<void, DesktopHandOverError> hand_over_to_desktop(const DesktopHandOver& request);

}  // namespace zorvik::platform
