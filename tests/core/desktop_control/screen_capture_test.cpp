// The screen capture tool whole on a private X server: the PNG holds what a window drew, the
// engine attaches it, the target's name, the folders' rights and the refusals that write no file.
#include <gtest/gtest.h>
#include <png.h>

#include <regex>

#include "base/crypto.h"
#include "core/desktop_control/input_fixture.h"
#include "core/desktop_control/screen_capture.h"
#include "core/engine/tool_outcomes.h"
#include "core/foundation/input_halt.h"

namespace zorvik::desktop_control {
namespace {

namespace fs = std::filesystem;

// Runs the screen capture tool for real and its encoder on its own. The fixture tests draw on the
// private X server or break one of the tool's conditions, call the tool, then check its answer
// against the files on disk. The written PNG is decoded back to RGB, so single pixels can be
// compared with the fills that made them. The two plain tests need no window: one moves the
// process into an empty folder with a blank home, the other feeds made-up pixels to the encoder.
struct Decoded {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgb;
  // Rows lie one after another without padding, three bytes a pixel: in a 1280-wide image (100,
  // 50) starts at byte (50 * 1280 + 100) * 3 = 192300. Nothing checks the range, so the size must
  // be asserted before the first call.
  std::array<int, 3> at(unsigned x, unsigned y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Returns a 0 x 0 image on failure, which the caller's size assertions catch. The format has to be
// set between the two libpng calls: the first fills in the size, and both the buffer size and the
// conversion in the second depend on the format.
Decoded decode_png(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (png_image_begin_read_from_file(&image, file.c_str()) == 0) return out;
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

class ScreenCaptureCall : public InputCall {
 protected:
  fs::path captures() const { return data() / "captures"; }
  // With the error code a folder that cannot be opened gives an empty list instead of an
  // exception, so an empty result alone does not prove that the folder exists.
  std::vector<fs::path> files_in_captures() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(captures(), ec)) files.push_back(entry.path());
    return files;
  }
};

TEST_F(ScreenCaptureCall, ThePngHoldsWhatTheWindowDrewAndIsAttached) {
  // The first fill covers the whole screen, which gives the pixels outside the two later
  // rectangles a known colour.
  client.fill(window->window(), 0, 0, 1280, 800, 0x204060);
  client.fill(window->window(), 100, 50, 200, 100, 0xff0000);
  client.fill(window->window(), 1200, 700, 80, 100, 0x00ff80);
  const Json answer = completed("screen.capture", Json::object());
  const fs::path file = answer.at("path").get<std::string>();
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("capture-[0-9a-f]{32}\\.png")));
  EXPECT_EQ(file.parent_path(), captures());
  EXPECT_EQ(answer.at("bytes").get<std::uint64_t>(), fs::file_size(file));
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(test::mode_of(data()), 0700u);
  EXPECT_EQ(test::mode_of(captures()), 0700u);

  const Decoded image = decode_png(file);
  ASSERT_EQ(image.width, 1280u);
  ASSERT_EQ(image.height, 800u);
  EXPECT_EQ(image.at(0, 0), (std::array{0x20, 0x40, 0x60}));
  EXPECT_EQ(image.at(100, 50), (std::array{0xff, 0, 0}));
  // The red fill spans x 100 to 299 and y 50 to 149, so this is its last pixel and (300, 150) the
  // first one diagonally outside.
  EXPECT_EQ(image.at(299, 149), (std::array{0xff, 0, 0}));
  EXPECT_EQ(image.at(300, 150), (std::array{0x20, 0x40, 0x60}));
  // The last pixel of the screen: 1200 + 80 - 1 and 700 + 100 - 1. Its three channels all differ,
  // so a swapped channel order shows as well as a lost edge.
  EXPECT_EQ(image.at(1279, 799), (std::array{0, 0xff, 0x80}));

  // The engine takes exactly this file for the next model request.
  const auto attached = engine::capture_image_attachment(answer);
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(attached->media_type, "image/png");
  EXPECT_EQ(attached->byte_len, fs::file_size(file));
  EXPECT_EQ(attached->sha256, sha256_hex_text(test::read_text_file(file)));
}

TEST_F(ScreenCaptureCall, OnlyANewPngInTheCapturesFolderIsUsedAsGiven) {
  const Json first = completed("screen.capture", Json::object());
  const std::string existing = first.at("path").get<std::string>();
  const std::string mine = (captures() / "mine.png").string();
  EXPECT_EQ(outcome_of(execute_screen_capture(mine)), "completed");
  EXPECT_TRUE(fs::exists(mine));
  // None of these is an error: the tool still captures, but under a generated name. The path in
  // mine was accepted a moment ago and is replaced now because the file exists.
  const std::vector<std::string> replaced = {
      "shot.png", (scratch() / "shot.png").string(), (captures() / "SHOT.PNG").string(), "", existing,
      mine,       (captures() / ".png").string()};
  for (const auto& asked : replaced) {
    auto answer = execute_screen_capture(asked);
    ASSERT_TRUE(answer) << answer.error().message;
    const fs::path used = answer->at("path").get<std::string>();
    EXPECT_EQ(used.parent_path(), captures()) << asked;
    EXPECT_TRUE(std::regex_match(used.filename().string(), std::regex("capture-[0-9a-f]{32}\\.png"))) << asked;
  }
  EXPECT_FALSE(fs::exists(scratch() / "shot.png"));
  // An unchanged size shows that asking for an existing file did not overwrite it with a new
  // capture.
  EXPECT_EQ(fs::file_size(existing), first.at("bytes").get<std::uint64_t>());
}

TEST_F(ScreenCaptureCall, RefusalsBeforeTheGrabWriteNoFile) {
  // The stop: the folders are made first, owner-only, and nothing is written in them.
  foundation::engage_input_halt("test stop", false);
  EXPECT_EQ(outcome_of(execute_screen_capture("")).substr(0, 14), "input_halted: ");
  EXPECT_EQ(test::mode_of(data()), 0700u);
  EXPECT_EQ(test::mode_of(captures()), 0700u);
  foundation::input_halt_release(nullptr);
  EXPECT_TRUE(files_in_captures().empty());
  {
    const test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(outcome_of(execute_screen_capture("")),
              "platform_unsupported: screen_capture_to_file needs an X11 display; this is a Wayland session");
  }
  {
    const test::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(outcome_of(execute_screen_capture("")),
              "platform_unsupported: screen_capture_to_file needs an X11 display; DISPLAY is not set");
  }
  EXPECT_TRUE(files_in_captures().empty());

  // This removes a folder only when it is empty, which the check above has established; the name
  // must be free before the link can take it.
  fs::remove(captures());
  fs::create_directory(scratch() / "elsewhere");
  fs::create_directory_symlink(scratch() / "elsewhere", captures());
  EXPECT_EQ(outcome_of(execute_screen_capture("")), "invalid_path: capture directory must not be a symbolic link");
  EXPECT_TRUE(fs::is_empty(scratch() / "elsewhere"));
}

TEST(ScreenCaptureHome, WithoutAHomeNothingIsCreated) {
  // A blank home taken as a folder would be made relative to the current one.
  test::TempDir cwd;
  // The current folder belongs to the whole process, so it is put back at the end, before the
  // temporary folder goes away. The checks between are EXPECTs, which do not return early and skip
  // that step.
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  const test::ScopedEnv home("HOME", " ");
  const test::ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(outcome_of(execute_screen_capture("")), "invalid_path: HOME/USERPROFILE is not set");
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  fs::current_path(before);
}

TEST(ScreenCaptureEncoding, ALargeScreenIsHalvedUntilItFits) {
  // Noise compresses badly: 512 x 256 of it is far above a 64 KiB bound.
  platform::RgbImage noise{512, 256, {}};
  // A fixed seed gives the same noise on every run. The top byte is taken because the low bits of
  // such a generator repeat after short periods.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < 512 * 256 * 3; ++i) {
    state = state * 1664525 + 1013904223;
    noise.rgb.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  auto png = encode_capture_png(noise, 65536);
  ASSERT_TRUE(png);
  EXPECT_LE(png->size(), 65536u);
  // The raw pixels shrink from 393216 bytes to 98304 and then 24576, so noise fits after two
  // halvings. A third would leave 6144, below this lower bound: the encoder must stop at the first
  // size that fits.
  EXPECT_GT(png->size(), 65536u / 4);
  // The first two pixels average to (50, 100, 25), the odd third column is dropped, and a height
  // of 1 stays 1 instead of becoming 0.
  const platform::RgbImage half = halve_image(platform::RgbImage{3, 1, {0, 0, 0, 100, 200, 50, 7, 7, 7}});
  EXPECT_EQ(half.width, 1u);
  EXPECT_EQ(half.height, 1u);
  EXPECT_EQ(half.rgb, (std::vector<std::uint8_t>{50, 100, 25}));
}

}  // namespace
}  // namespace zorvik::desktop_control
