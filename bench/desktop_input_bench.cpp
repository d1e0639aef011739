// keyboard.type's body against xdotool type --delay 0 of the same texts, in one run on a private
// X server with a live application in front: 4000 ASCII characters, and 1000 mixed Latin-1,
// Greek, CJK and astral characters. Each figure is the time until the application has read the
// last character; whether what it read equals the text is printed beside it. Then a slow GTK
// text area (busy 10 ms with each key press) and 1,500 distinct characters, far more than the
// keyboard map has spare keys: keyboard.type against xdotool type at --delay 0 and at its own
// default delay, each until the last character arrived, with the characters that arrived in
// their place.
// Then the time from engaging the emergency stop to the last event the application reads of a
// long text.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "core/desktop_control/keyboard_tools.h"
#include "core/foundation/input_halt.h"
#include "process_timing.h"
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

std::size_t characters_in(const std::string& text) { return unicode::count_scalars(text); }

struct EditorRun {
  double ms = 0;
  std::size_t arrived = 0;   // characters the text area holds
  std::size_t in_place = 0;  // of them, those equal to the text's at the same place
};

// From the start until the typist has returned or the text area's last change, whichever is
// later: the text area is watched until it holds the text's count of characters or kept the same
// text for 1 s; at most 180 s.
template <typename Post>
EditorRun timed_in_editor(const test::GtkTextArea& editor, const std::u32string& expected, Post post) {
  const auto start = Clock::now();
  post();
  auto done = Clock::now();
  auto changed = done;
  std::string last = editor.text();
  while (Clock::now() - start < std::chrono::seconds(180) && characters_in(last) < expected.size() &&
         Clock::now() - changed < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (std::string now = editor.text(); now != last) {
      last = std::move(now);
      changed = Clock::now();
    }
  }
  EditorRun run{std::chrono::duration<double, std::milli>(std::max(done, changed) - start).count(), 0, 0};
  std::size_t at = 0;
  for (std::size_t pos = 0; pos < last.size(); ++at) {
    const char32_t c = unicode::next_scalar(last, pos);
    if (at < expected.size() && expected[at] == c) ++run.in_place;
  }
  run.arrived = at;
  return run;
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
    std::printf("%-22s %11.1f ms %8s %11.1f ms %8s %6.2fx\n", text.name, bench::median(ours), ours_same ? "yes" : "NO",
                bench::median(theirs), theirs_same ? "yes" : "NO", bench::median(ours) / bench::median(theirs));
  }

  // A slow application and a long text of distinct characters. The text area is cleared
  // between runs (select all, delete) by keys the map has.
  {
    test::GtkTextArea editor(display, "Bench notes", 10);
    client.activate(editor.window());
    std::u32string distinct;
    for (char32_t c = 0; c < 1500; ++c) distinct += static_cast<char32_t>(0x4E00 + c);
    const std::string utf8 = test::to_utf8(distinct);
    const auto clear = [&] {
      test::run_process({"/usr/bin/xdotool", "key", "ctrl+a", "BackSpace"}, {});
      for (int i = 0; i < 500 && !editor.text().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    struct Typist {
      const char* name;
      std::function<void()> post;
    };
    const std::vector<Typist> typists = {
        {"keyboard.type",
         [&] {
           auto typed = desktop_control::execute_keyboard_type(utf8);
           if (!typed) std::fprintf(stderr, "keyboard.type: %s\n", typed.error().message.c_str());
         }},
        {"xdotool --delay 0",
         [&] {
           test::run_process({"/usr/bin/xdotool", "type", "--delay", "0", "--", utf8}, {.timeout_seconds = 180});
         }},
        {"xdotool (12 ms)",
         [&] {
           test::run_process({"/usr/bin/xdotool", "type", "--", utf8}, {.timeout_seconds = 180});
         }},
    };
    std::printf("\n1500 distinct characters into a text area busy 10 ms per key (load %.1f)\n", bench::load_average());
    std::printf("%-20s %12s %12s %22s\n", "typist", "median", "worst", "characters in place");
    double ours = 0;
    for (const Typist& typist : typists) {
      std::vector<double> times;
      std::size_t worst_in_place = distinct.size();
      for (int round = 0; round < 3; ++round) {
        clear();
        const EditorRun run = timed_in_editor(editor, distinct, typist.post);
        times.push_back(run.ms);
        worst_in_place = std::min(worst_in_place, run.in_place);
        if (run.arrived != distinct.size() || run.in_place != distinct.size())
          std::printf("  %s round %d: %zu characters arrived, %zu in place\n", typist.name, round + 1, run.arrived,
                      run.in_place);
      }
      if (ours == 0) ours = bench::median(times);
      std::printf("%-20s %9.1f ms %9.1f ms %15zu of %zu  (keyboard.type / this: %.2fx)\n", typist.name,
                  bench::median(times), *std::max_element(times.begin(), times.end()), worst_in_place, distinct.size(),
                  ours / bench::median(times));
    }
    std::printf("(load %.1f after)\n", bench::load_average());
    client.activate(window.window());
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
  std::printf("stop to last event read: %.1f ms (median of 3; worst %.1f ms)\n", bench::median(latencies),
              *std::max_element(latencies.begin(), latencies.end()));
  return 0;
}
