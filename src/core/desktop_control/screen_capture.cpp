/*
 * Saves a picture of the X11 screen as a PNG in the captures folder under the user's data folder.
 * execute_screen_capture checks and creates the two folders, settles on a file name and calls
 * screen_capture_to_file, which grabs the screen, encodes it and writes a new file. An image too
 * large for the byte limit is halved and encoded again until it fits. The folders must exist
 * before the capture, because the write does not create them.
 */
#include "core/desktop_control/screen_capture.h"

#include "base/uuid.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"
#include "platform/x11_desktop.h"

namespace zorvik::desktop_control {

namespace fs = std::filesystem;

namespace {

Error capture_unsupported(std::string reason) {
  return tool_error_with_message(kPlatformUnsupported,
                                 "screen_capture_to_file needs an X11 display; " + std::move(reason));
}

// Letters, digits and hyphens cannot form a path separator or a dot, so the name built from the
// nonce stays a single file in the captures folder.
bool capture_nonce_is_valid(std::string_view nonce) {
  if (nonce.empty()) return false;
  for (const char c : nonce) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The asked-for path qualifies: absolute, directly in the captures folder, a ".png" name with a
// stem.
bool capture_path_qualifies(const fs::path& asked, const fs::path& captures) {
  if (asked.empty() || !asked.is_absolute()) return false;
  // Paths are compared as written, without resolving them: a path through "captures/.." has a
  // different parent and does not qualify.
  if (asked.parent_path() != captures) return false;
  // The extension is case-sensitive. ".png" alone has no extension and fails, while "..png" has
  // the stem ".", which the last test turns away.
  return asked.extension() == ".png" && !asked.stem().empty() && asked.stem() != ".";
}

}  // namespace

Error invalid_path_error(std::string message) { return tool_error_with_message(kInvalidPath, std::move(message)); }

Result<void> check_capture_directory(const fs::path& folder) {
  std::error_code ec;
  // Looks at the entry itself and does not follow a link, which is what lets the test below see
  // one. A folder that does not exist yet passes, whether that shows as an error code or as the
  // not_found type, since the caller creates it next.
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    return fail(invalid_path_error("inspect capture directory: " + ec.message()));
  }
  if (status.type() == fs::file_type::not_found) return {};
  if (fs::is_symlink(status)) return fail(invalid_path_error("capture directory must not be a symbolic link"));
  return {};
}

// Averages each block of 2 by 2 pixels, channel by channel. Sizes round down but stay at least 1:
// 5 by 3 becomes 2 by 1, and the odd last column and row are left out.
platform::RgbImage halve_image(const platform::RgbImage& image) {
  platform::RgbImage half;
  half.width = std::max(1u, image.width / 2);
  half.height = std::max(1u, image.height / 2);
  half.rgb.resize(static_cast<std::size_t>(half.width) * half.height * 3);
  for (unsigned y = 0; y < half.height; ++y) {
    for (unsigned x = 0; x < half.width; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        unsigned sum = 0, count = 0;
        for (unsigned dy = 0; dy < 2; ++dy) {
          for (unsigned dx = 0; dx < 2; ++dx) {
            const unsigned sx = x * 2 + dx, sy = y * 2 + dy;
            // Matters when a side is 1 pixel: the block then reaches past the edge, and the
            // average is taken over the pixels that exist.
            if (sx >= image.width || sy >= image.height) continue;
            sum += image.rgb[(static_cast<std::size_t>(sy) * image.width + sx) * 3 + c];
            ++count;
          }
        }
        // Adding half the count rounds to nearest: 10, 11, 11 and 11 sum to 43, and (43 + 2) / 4
        // gives 11. The lower bound of 1 avoids dividing by zero for an image without pixels.
        half.rgb[(static_cast<std::size_t>(y) * half.width + x) * 3 + c] =
            static_cast<std::uint8_t>((sum + count / 2) / std::max(count, 1u));
      }
    }
  }
  return half;
}

Result<std::string> encode_capture_png(platform::RgbImage image, std::uint64_t max_bytes) {
  for (;;) {
    auto png = platform::encode_png(image);
    if (!png) return fail(tool_error_with_message(kCaptureFailed, "screen_capture_to_file: " + png.error()));
    // Halving ends at 1 by 1, and that image is returned even if it exceeds the limit, so the loop
    // cannot run forever.
    if (png->size() <= max_bytes || (image.width == 1 && image.height == 1)) return std::move(*png);
    image = halve_image(image);
  }
}

Result<ScreenCapture> screen_capture_to_file(const std::string& target) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  // Tested before DISPLAY, because a Wayland session often sets that variable too, for XWayland.
  if (platform::wayland_session()) return fail(capture_unsupported("this is a Wayland session"));
  const auto display = platform::os_variable(platform::OsVariable::display);
  if (!display || display->empty()) return fail(capture_unsupported("DISPLAY is not set"));
  auto x11 = platform::X11Connection::open();
  if (!x11) return fail(capture_unsupported("the X display \"" + *display + "\" cannot be opened"));
  auto grabbed = x11->grab_screen(platform::X11Grab::shared_memory);
  if (!grabbed) return fail(tool_error_with_message(kCaptureFailed, "screen_capture_to_file: " + grabbed.error().text));
  // The size of the screen as grabbed; the result reports it even when the PNG was halved to fit.
  const unsigned width = grabbed->width, height = grabbed->height;
  auto png =
      ZORVIK_TRY(encode_capture_png(platform::RgbImage{grabbed->width, grabbed->height, std::move(grabbed->rgb)}));

  const fs::path file(target);
  if (auto folder = platform::open_directory_following(file.parent_path()); !folder)
    return fail(invalid_path_error("open capture directory: " + folder.error().message()));
  // Published only where nothing has the name, and never in part: the state-file helper's
  // create-new write, owner-only.
  if (auto written = foundation::write(file, png, {.publish = foundation::Publish::create_new}); !written) {
    const std::string_view step = written.error().code;
    // These two codes mean that the file could not be created or that its name was taken; other
    // failures are reported as coming from the write.
    const bool creating = step == foundation::kCreateFailed || step == foundation::kExists;
    return fail(
        invalid_path_error((creating ? "create capture file: " : "write capture file: ") + written.error().message));
  }
  return ScreenCapture{target, png.size(), width, height};
}

Result<Json> execute_screen_capture(std::string_view path) {
  const std::string asked(path);
  const auto home = foundation::home_dir();
  if (!home) return fail(invalid_path_error("HOME/USERPROFILE is not set"));
  const fs::path data = *home / foundation::kDataFolderName;
  // Each folder is checked for being a link before it is created or used, and the parent is dealt
  // with before the captures folder inside it.
  ZORVIK_TRY(check_capture_directory(data));
  if (auto made = platform::create_private_directories(data); !made)
    return fail(invalid_path_error("create studio root: " + made.error().message()));
  const fs::path captures = data / "captures";
  ZORVIK_TRY(check_capture_directory(captures));
  if (auto made = platform::create_private_directories(captures); !made)
    return fail(invalid_path_error("create capture root: " + made.error().message()));

  // Drawn once per call, so `generated` gives the same path however often it is used.
  const std::string nonce = uuid_simple_text(random_uuid_v4());
  const auto generated = [&]() -> Result<fs::path> {
    if (!capture_nonce_is_valid(nonce)) return fail(invalid_path_error("capture nonce is invalid"));
    return captures / ("capture-" + nonce + ".png");
  };
  fs::path target;
  // A path that does not qualify is no error: a generated name takes its place. Callers must
  // therefore read the path from the result and not assume the one they asked for.
  if (capture_path_qualifies(fs::path(asked), captures)) {
    target = fs::path(asked);
  } else {
    auto name = ZORVIK_TRY(generated());
    target = name;
  }
  std::error_code ec;
  // A link counts as taken even if its target is gone. The && makes the status call run before ec
  // is read; on an error the target is kept, and the write decides.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    target = ZORVIK_TRY(generated());
  }
  auto capture = ZORVIK_TRY(screen_capture_to_file(target.string()));
  return Json{{"path", capture.path}, {"bytes", capture.bytes}};
}

}  // namespace zorvik::desktop_control
