// keyboard.type's body against xdotool type --delay 0 of the same texts, in one run on a private
// X server with a live application in front: 4000 ASCII characters, and 1000 mixed Latin-1,
// Greek, CJK and astral characters. Each figure is the time until the application has read the
// last character; whether what it read equals the text is printed beside it. Then the time
// from engaging the emergency stop to the last event the application reads of a long text.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/desktop_control/keyboard_tools.h"
#include "core/foundation/input_halt.h"
#include "support/desktop_session.h"
#include "support/test_support.h"
#include "support/x_session.h"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

std::string ascii_text(std::size_t count) {
  const std::string alphabet = "The quick brown fox jumps over the lazy dog 0123456789, THEN AGAIN! ";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += alphabet[i % alphabet.size()];
  return text;
}

std::u32string mixed_text(std::size_t count) {
  const std::u32string alphabet = U"éàüßñøÆç αβγδεζηθ 漢字かなカナ한국 😀😃🚀🎉🌍𝒜𝔅ÿ";
  std::u32string text;
  for (std::size_t i = 0; i < count; ++i) text += alphabet[(i * 3) % alphabet.size()];
  return text;
}

struct Run {
  double ms = 0;
  bool same = false;
};

// From the start until the application has read `expected`, at most 60 s.
template <typename Post>
Run timed(test::LiveXRecorder& window, const std::u32string& expected, Post post) {
  window.clear();
  const auto start = Clock::now();
  post();
  window.wait_until([&](const auto& events) { return test::typed_text(events).size() >= expected.size(); },
                    std::chrono::seconds(60));
  const auto events = window.events();
  const auto last = events.empty() ? Clock::now() : events.back().read_at;
  return {std::chrono::duration<double, std::milli>(last - start).count(), test::typed_text(events) == expected};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  test::TempDir dir;
  std::string display;
  const auto server = test::start_xvfb(1280, 800, dir.path() / "xvfb.log", display);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  test::BackgroundProcess app({"/usr/bin/sleep", "600"}, {{"PATH", "/usr/bin:/bin"}}, dir.path() / "app.log");
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  test::LiveXRecorder window(display, {.title = "Bench notes",
                                       .utf8_title = true,
                                       .pid = static_cast<std::uint32_t>(app.pid()),
                                       .client_machine = std::string(host)});
  test::TestXClient client(display);
  client.activate(window.window());

  struct Text {
    const char* name;
    std::u32string characters;
  };
  const std::vector<Text> texts = {
      {"4000 ASCII",
       [] {
         const std::string a = ascii_text(4000);
         return std::u32string(a.begin(), a.end());
       }()},
      {"1000 mixed non-ASCII", mixed_text(1000)},
  };
  std::printf("%-22s %14s %8s %14s %8s %7s\n", "text", "keyboard.type", "same", "xdotool", "same", "ratio");
  for (const Text& text : texts) {
    const std::string utf8 = test::to_utf8(text.characters);
    std::vector<double> ours, theirs;
    bool ours_same = true, theirs_same = true;
    for (int round = 0; round < 3; ++round) {
      const Run mine = timed(window, text.characters, [&] {
        auto typed = desktop_control::execute_keyboard_type(utf8);
        if (!typed) std::fprintf(stderr, "keyboard.type: %s\n", typed.error().message.c_str());
      });
      ours.push_back(mine.ms);
      ours_same = ours_same && mine.same;
      const Run other = timed(window, text.characters, [&] {
        test::run_process({"/usr/bin/xdotool", "type", "--delay", "0", "--", utf8}, {.timeout_seconds = 120});
      });
      theirs.push_back(other.ms);
      theirs_same = theirs_same && other.same;
    }
    std::printf("%-22s %11.1f ms %8s %11.1f ms %8s %6.2fx\n", text.name, median(ours), ours_same ? "yes" : "NO",
                median(theirs), theirs_same ? "yes" : "NO", median(ours) / median(theirs));
  }

  // The stop: a long text of astral characters, stopped once the application read 100 of them.
  std::vector<double> latencies;
  for (int round = 0; round < 3; ++round) {
    window.clear();
    std::u32string long_text;
    for (int i = 0; i < 4000; ++i) long_text += static_cast<char32_t>(0x1F600 + (i * 7) % 80);
    const std::string utf8 = test::to_utf8(long_text);
    auto typing = std::async(std::launch::async, [&utf8] { return desktop_control::execute_keyboard_type(utf8); });
    window.wait_until([](const auto& events) { return test::typed_text(events).size() >= 100; });
    const auto engaged = Clock::now();
    foundation::engage_input_halt("bench stop", false);
    const auto answer = typing.get();
    const auto events = window.events();
    latencies.push_back(std::chrono::duration<double, std::milli>(events.back().read_at - engaged).count());
    foundation::input_halt_release(nullptr);
    if (answer) std::fprintf(stderr, "the stop did not end the text\n");
  }
  std::printf("stop to last event read: %.1f ms (median of 3; worst %.1f ms)\n", median(latencies),
              *std::max_element(latencies.begin(), latencies.end()));
  return 0;
}
