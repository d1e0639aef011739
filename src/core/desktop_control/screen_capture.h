// The screen capture tool: the data folder and its captures folder made owner-only, a new PNG
// file there (the name asked for when it qualifies, else a generated one), holding the whole X11
// screen (every monitor) grabbed through shared memory where the server allows it, else through
// a plain image request. A PNG above the engine's attachment bound is halved until it fits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "platform/png_image.h"

namespace zorvik::desktop_control {

inline constexpr std::string_view kInvalidPath = "invalid_path";
inline constexpr std::string_view kPlatformUnsupported = "platform_unsupported";
inline constexpr std::string_view kCaptureFailed = "capture_failed";
// The largest PNG the engine attaches to a model call.
inline constexpr std::uint64_t kMaxCapturePngBytes = 4'194'304;

struct ScreenCapture {
  std::string path;
  std::uint64_t bytes = 0;
  unsigned width = 0;
  unsigned height = 0;
};

Error invalid_path_error(std::string message);
// Fine when the folder is missing or is not a link; "invalid_path" otherwise.
Result<void> check_capture_directory(const std::filesystem::path& folder);
// Both sides halved (each new pixel the mean of up to four), for a PNG that is too large.
platform::RgbImage halve_image(const platform::RgbImage& image);
// The PNG of the image, halved until it is at most `max_bytes`.
Result<std::string> encode_capture_png(platform::RgbImage image, std::uint64_t max_bytes = kMaxCapturePngBytes);

// The stop's gate, then the screen grabbed, encoded and written to `target`, which must not
// exist: an owner-only (0600) file published by the state-file helper's create-new write, never
// over anything at the name (a link included), its folder synced; nothing stays when it fails.
Result<ScreenCapture> screen_capture_to_file(const std::string& target);
// {"path", "bytes"}; the broker has checked its host pin before.
Result<Json> execute_screen_capture(std::string_view path);

}  // namespace zorvik::desktop_control
