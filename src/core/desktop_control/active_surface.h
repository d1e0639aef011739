// The window in front of the user and the facts the input gates decide on: its process, that
// process's executable, its title and its id; the reading of them from the X server, and the
// cleaning of the facts (bounded lengths, no control characters, the executable still present)
// before any policy looks at them. Used by the protected-surface policy, the desktop-input
// preflight and the broker's host check of the input tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::desktop_control {

inline constexpr std::string_view kSurfaceProbeUnavailable = "surface_probe_unavailable";
inline constexpr std::string_view kSurfaceMetadataInvalid = "surface_metadata_invalid";

struct ActiveSurface {
  // The executable's file name as read (case and extension kept).
  std::string process_name;
  std::string executable_path;
  std::string window_title;
  // "0x" and the window's id in lowercase hexadecimal; checked only when present.
  std::optional<std::string> window_id;
  std::uint32_t process_id = 0;
  bool operator==(const ActiveSurface&) const = default;
};

Error surface_probe_unavailable_error(std::string message);
Error surface_metadata_invalid_error(std::string message);

// The last non-empty component of a path split at every '/' and '\', or none when every
// component is empty ("C:\Tools\" gives "Tools").
std::optional<std::string> path_file_name_text(std::string_view path);

// The text with white space trimmed and inside runs made one space; refused when it has more
// than `max_chars` characters or a control character that is not white space, and
// "surface_probe_unavailable" when nothing is left. `label` names the fact in the messages.
Result<std::string> bounded_surface_text(std::string_view text, std::size_t max_chars, std::string_view label);

// The cleaned record, or why its facts cannot be trusted.
Result<ActiveSurface> check_active_process_identity(ActiveSurface surface);

// Reads the window in front from the X server DISPLAY names: the window, its process (believed
// only when the window's WM_CLIENT_MACHINE names this host), the process's executable, the
// title; then the title and the window again, so that a window changing meanwhile is reported
// unavailable rather than misidentified. Not cleaned: check_active_process_identity does that.
Result<ActiveSurface> probe_active_surface();

// The length of a UTF-8 text in UTF-16 code units (a character beyond U+FFFF counts two).
std::size_t utf16_length(std::string_view text);

}  // namespace zorvik::desktop_control
