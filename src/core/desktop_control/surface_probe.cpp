// The probe of the window in front over the platform's X11 connection. The messages name the
// steps as the tools' callers know them; where a system call failed, its error text follows.
#include <cstdio>

#include "base/unicode.h"
#include "core/desktop_control/active_surface.h"
#include "platform/file_handle.h"
#include "platform/running_process.h"
#include "platform/x11_desktop.h"

namespace zorvik::desktop_control {

namespace {

constexpr std::size_t kMaxTitleUnits = 4096;
constexpr std::size_t kPathBufferUnits = 32768;

// A lost or missing X session says so in its own words; a request the server refused gives the
// step's message.
Error probe_failure(const platform::X11Failure& failure, std::string_view step_message) {
  if (failure.kind == platform::X11Failure::Kind::request_failed)
    return surface_probe_unavailable_error(std::string(step_message));
  return surface_probe_unavailable_error(failure.text);
}

std::string window_id_text(std::uint64_t window) {
  char text[24] = {};
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(window));
  return text;
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += unicode::next_scalar(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

Result<ActiveSurface> probe_active_surface() {
  constexpr std::string_view kNoWindow =
      "GetForegroundWindow returned no active window; the desktop may be locked or secure";
  constexpr std::string_view kNoProcess = "GetWindowThreadProcessId could not identify the foreground process";
  constexpr std::string_view kNoTitle = "GetWindowTextLengthW found no readable foreground window title";
  constexpr std::string_view kTitleUnread = "GetWindowTextW could not read the foreground window title";
  constexpr std::string_view kWindowChanged = "the foreground window changed during the surface check";

  auto x11 = platform::X11Connection::open();
  if (!x11) return fail(probe_failure(x11.error(), kNoWindow));
  auto window = x11->active_window();
  if (!window) return fail(probe_failure(window.error(), kNoWindow));
  if (*window == 0) return fail(surface_probe_unavailable_error(std::string(kNoWindow)));

  // The process id a window states is believed only from a client of this host.
  auto pid = x11->window_pid(*window);
  if (!pid) return fail(probe_failure(pid.error(), kNoProcess));
  auto machine = x11->client_machine(*window);
  if (!machine) return fail(probe_failure(machine.error(), kNoProcess));
  if (!*pid || **pid == 0 || !*machine || **machine != platform::host_name())
    return fail(surface_probe_unavailable_error(std::string(kNoProcess)));
  const std::uint32_t process_id = **pid;

  auto path = platform::process_executable_path(process_id);
  if (!path) {
    const std::string error = platform::io_error_text(path.error().error);
    if (path.error().process_unavailable) {
      return fail(surface_probe_unavailable_error("OpenProcess could not inspect foreground process " +
                                                  std::to_string(process_id) + ": " + error));
    }
    return fail(surface_probe_unavailable_error("QueryFullProcessImageNameW failed for foreground process " +
                                                std::to_string(process_id) + ": " + error));
  }
  if (path->empty() || path->size() >= kPathBufferUnits)
    return fail(surface_probe_unavailable_error("QueryFullProcessImageNameW returned an invalid path length"));
  if (!unicode::is_valid_utf8(*path))
    return fail(surface_probe_unavailable_error("QueryFullProcessImageNameW returned a non-Unicode executable path"));

  auto title = x11->window_title(*window);
  if (!title) return fail(probe_failure(title.error(), kNoTitle));
  if (!*title || (*title)->utf8.empty()) return fail(surface_probe_unavailable_error(std::string(kNoTitle)));
  // More than 64 KiB, or more units than the bound: too long either way.
  if (!(*title)->complete ||
      ((*title)->utf8.size() > kMaxTitleUnits && utf16_length((*title)->utf8) > kMaxTitleUnits)) {
    return fail(surface_metadata_invalid_error("foreground window title exceeds " + std::to_string(kMaxTitleUnits) +
                                               " UTF-16 code units"));
  }
  if (!unicode::is_valid_utf8((*title)->utf8))
    return fail(surface_probe_unavailable_error("GetWindowTextW returned a non-Unicode window title"));

  // The stability re-check: the same title, then the same window in front.
  auto again = x11->window_title(*window);
  if (!again) return fail(probe_failure(again.error(), kTitleUnread));
  if (!*again || (*again)->utf8 != (*title)->utf8)
    return fail(surface_probe_unavailable_error("the foreground window title changed during the surface check"));
  auto still = x11->active_window();
  if (!still) return fail(probe_failure(still.error(), kWindowChanged));
  if (*still != *window) return fail(surface_probe_unavailable_error(std::string(kWindowChanged)));

  auto file_name = path_file_name_text(*path);
  if (!file_name) return fail(surface_probe_unavailable_error("the foreground executable path has no file name"));
  return ActiveSurface{std::move(*file_name), std::move(*path), std::move((*title)->utf8), window_id_text(*window),
                       process_id};
}

}  // namespace zorvik::desktop_control
