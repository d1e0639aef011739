// The screen capture tool on a private 1920x1080 X server, in one run beside `import -window
// root` writing a PNG of the same screen. The capture is also split into its parts: the grab
// through a plain image request and through shared memory, and the PNG encoding of the grabbed
// pixels. The screen shows a window of coloured blocks and stripes, so the encoder has work to
// do (a flat screen compresses to almost nothing). Medians of the runs; processor time of
// `import` is its own, ours is the wall time of the in-process call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/desktop_control/screen_capture.h"
#include "platform/x11_desktop.h"
#include "process_timing.h"
#include "support/test_support.h"
#include "support/x_session.h"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 15;

template <typename Body>
double timed_ms(Body body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Blocks of 40x30 pixels in colours from a small hash, crossed by thin stripes: a screen with
// some structure and no large flat area.
void draw_screen(test::TestXClient& client, unsigned long window, unsigned width, unsigned height) {
  for (unsigned y = 0; y < height; y += 30) {
    for (unsigned x = 0; x < width; x += 40) {
      const unsigned long h = (x * 2654435761u) ^ (y * 40503u);
      client.fill(window, static_cast<int>(x), static_cast<int>(y), 40, 30, h & 0xffffff);
    }
  }
  for (unsigned y = 5; y < height; y += 17) client.fill(window, 0, static_cast<int>(y), width, 1, 0x202020);
}

}  // namespace

int main() {
  if (!fs::exists("/usr/bin/import")) {
    std::fprintf(stderr, "screen_capture_bench: /usr/bin/import is missing (Debian package imagemagick)\n");
    return 1;
  }
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::XvfbDisplay display(1920, 1080);
  test::TestXClient client(display.name());
  const unsigned long window = client.open_window({.title = "Bench screen"});
  draw_screen(client, window, 1920, 1080);

  auto x11 = platform::X11Connection::open();
  if (!x11) {
    std::fprintf(stderr, "screen_capture_bench: cannot open the display: %s\n", x11.error().text.c_str());
    return 1;
  }
  platform::X11Grab used = platform::X11Grab::plain;
  auto probe = x11->grab_screen(platform::X11Grab::shared_memory, &used);
  if (!probe) {
    std::fprintf(stderr, "screen_capture_bench: grab failed: %s\n", probe.error().text.c_str());
    return 1;
  }
  const bool shared_memory_served = used == platform::X11Grab::shared_memory;

  std::vector<double> plain, shared, encode, whole, import_wall, import_cpu;
  std::uint64_t png_bytes = 0;
  std::uintmax_t import_bytes = 0;
  const auto import_env = bench::environment_with_home(home.path());
  for (int run = 0; run < kRuns; ++run) {
    plain.push_back(timed_ms([&] { (void)x11->grab_screen(platform::X11Grab::plain); }));
    platform::X11Result<platform::X11Image> grabbed = probe;
    shared.push_back(timed_ms([&] { grabbed = x11->grab_screen(platform::X11Grab::shared_memory); }));
    if (!grabbed) return 1;
    platform::RgbImage image{grabbed->width, grabbed->height, std::move(grabbed->rgb)};
    encode.push_back(timed_ms([&] {
      auto png = desktop_control::encode_capture_png(std::move(image));
      if (png) png_bytes = png->size();
    }));
    bool captured = false;
    whole.push_back(timed_ms([&] { captured = desktop_control::execute_screen_capture("").has_value(); }));
    if (!captured) {
      std::fprintf(stderr, "screen_capture_bench: the capture tool failed\n");
      return 1;
    }
    const fs::path imported = home.path() / ("import-" + std::to_string(run) + ".png");
    const auto timing = bench::time_run(
        {"/usr/bin/import", "-display", display.name(), "-window", "root", imported.string()}, import_env);
    if (timing.millis < 0) {
      std::fprintf(stderr, "screen_capture_bench: import failed\n");
      return 1;
    }
    import_wall.push_back(timing.millis);
    import_cpu.push_back(timing.cpu_millis);
    import_bytes = fs::file_size(imported);
  }

  const double ours = bench::median(whole), theirs = bench::median(import_wall);
  std::printf("screen capture of 1920x1080 (Xvfb), median of %d runs, load average %.2f\n", kRuns,
              bench::load_average());
  std::printf("  grab, plain request (XGetImage)      %8.1f ms\n", bench::median(plain));
  std::printf("  grab, shared memory (XShmGetImage)   %8.1f ms%s\n", bench::median(shared),
              shared_memory_served ? "" : "  (the server refused shared memory: plain request)");
  std::printf("  PNG encoding                         %8.1f ms  (%llu bytes)\n", bench::median(encode),
              static_cast<unsigned long long>(png_bytes));
  std::printf("  whole capture tool                   %8.1f ms\n", ours);
  std::printf("  import -window root                  %8.1f ms  (%.1f ms processor, %llu bytes)\n", theirs,
              bench::median(import_cpu), static_cast<unsigned long long>(import_bytes));
  std::printf("  ratio capture / import               %8.2f  (target: at most 1)\n", ours / theirs);
  return 0;
}
