/*
 * Turns the raw facts about the window in front into a cleaned record, or refuses them under one
 * of two error codes. check_active_process_identity drives the work: it sends the process name,
 * title and window id through bounded_surface_text and gives the executable path a stricter pass
 * of its own. Facts that are malformed or too long are reported as invalid metadata, empty ones as
 * an unavailable probe. No state is kept; the record comes in by value and is handed back changed.
 */
#include "core/desktop_control/active_surface.h"

#include "base/unicode.h"

namespace zorvik::desktop_control {

namespace {

constexpr std::size_t kMaxExecutablePathChars = 32768;
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool is_control_scalar(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tab, line feed, vertical tab, form feed, carriage return and U+0085 are white space, not
// control characters, in a title or a name.
bool is_whitespace_control(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x85; }

}  // namespace

Error surface_probe_unavailable_error(std::string message) {
  return tool_error_with_message(kSurfaceProbeUnavailable, std::move(message));
}

Error surface_metadata_invalid_error(std::string message) {
  return tool_error_with_message(kSurfaceMetadataInvalid, std::move(message));
}

std::optional<std::string> path_file_name_text(std::string_view path) {
  std::optional<std::string> last;
  std::size_t start = 0;
  // After a trailing separator start equals the size. substr accepts that position and gives an
  // empty part, and the failed search then ends the loop: "/usr/bin/" keeps "bin", while "//"
  // keeps nothing.
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) last = std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return last;
}

Result<std::string> bounded_surface_text(std::string_view text, std::size_t max_chars, std::string_view label) {
  // The limit applies to the raw text, so white space that is dropped further down still counts
  // towards it.
  if (unicode::count_scalars(text) > max_chars) {
    return fail(
        surface_metadata_invalid_error(std::string(label) + " exceeds " + std::to_string(max_chars) + " characters"));
  }
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t from = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    if (is_control_scalar(c) && !is_whitespace_control(c))
      return fail(surface_metadata_invalid_error(std::string(label) + " contains control characters"));
    if (unicode::is_white_space(c)) {
      // A run of white space is only remembered here, and only once something has been written.
      // Leading runs therefore vanish, and a trailing run is never written because no character
      // follows it: "  a \t b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(from, pos - from));
  }
  if (out.empty()) return fail(surface_probe_unavailable_error("the active " + std::string(label) + " is unavailable"));
  return out;
}

Result<ActiveSurface> check_active_process_identity(ActiveSurface surface) {
  if (surface.process_id == 0)
    return fail(surface_metadata_invalid_error("the active surface reported process id zero"));
  auto name = ZORVIK_TRY(bounded_surface_text(surface.process_name, 256, "process name"));
  surface.process_name = std::move(name);
  surface.window_title = ZORVIK_TRY(bounded_surface_text(surface.window_title, 4096, "window title"));

  // The path admits no control character at all, white space ones included.
  const std::string_view path = surface.executable_path;
  if (unicode::count_scalars(path) > kMaxExecutablePathChars) {
    return fail(surface_metadata_invalid_error("executable path exceeds " + std::to_string(kMaxExecutablePathChars) +
                                               " characters"));
  }
  for (std::size_t pos = 0; pos < path.size();) {
    if (is_control_scalar(unicode::next_scalar(path, pos)))
      return fail(surface_metadata_invalid_error("executable path contains control characters"));
  }
  // Trimming comes after the control character scan, so a path ending in a line feed is refused,
  // not quietly shortened.
  const std::string_view trimmed = unicode::trim_white_space(path);
  if (trimmed.empty())
    return fail(surface_probe_unavailable_error("the active process executable path is unavailable"));
  // The kernel's mark of an executable whose file was removed or replaced since it started.
  if (trimmed.ends_with(kDeletedSuffix))
    return fail(surface_probe_unavailable_error("the active process executable has been replaced or deleted"));
  const auto file_name = path_file_name_text(trimmed);
  // "/" has no component at all, and "/ /" has one that is a single space; both are refused.
  if (!file_name || unicode::trim_white_space(*file_name).empty())
    return fail(surface_metadata_invalid_error("the active process executable has no file name"));
  // trimmed views the string being assigned, so the text is copied into a temporary before the old
  // contents are replaced.
  surface.executable_path = std::string(trimmed);

  if (surface.window_id) {
    surface.window_id = ZORVIK_TRY(bounded_surface_text(*surface.window_id, 64, "window id"));
  }
  return surface;
}

}  // namespace zorvik::desktop_control
