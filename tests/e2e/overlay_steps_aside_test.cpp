// The overlay steps aside for the tools that type, point or look at the screen, in the running
// application on a desktop with a window manager (openbox): the owner's editor (a GTK text area
// of the test's own) is in front, the owner summons the overlay with its shortcut, types a
// request and presses Enter, and touches nothing else. The scripted model plans the desktop
// tool; the overlay hides itself and gives the focus back to the editor before the broker probes
// the window in front, so the text arrives in the editor and the capture shows the editor, not
// the overlay. The emergency stop's shortcut engages the halt while the overlay is hidden,
// and ends a long typing within the stop's bound, the window manager answering at once after it.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "platform/x11_desktop.h"
#include "support/overlay_turn_test.h"
#include "support/x_session.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::steady_clock;

// How long after the STOP ALL shortcut's press the halt may take to engage and the typing to end
// (the keyboard map given back), and how long the window manager may take to switch windows
// right after: the stop ends a typing between two characters, and nothing the typing did may
// leave the desktop busy.
constexpr auto kStopBound = std::chrono::seconds(2);

double seconds_since(steady_clock::time_point from) {
  return std::chrono::duration<double>(steady_clock::now() - from).count();
}

std::string plan_of(const std::string& tool, const json& args) {
  return json{{"disposition", "requires_tools"},
              {"toolCalls", json::array({{{"tool", tool}, {"args", args}, {"why", "As the owner asked."}}})}}
      .dump();
}

// The pixels of the STOP ALL button's red in an RGB picture: the overlay's own colour.
std::size_t stop_red_pixels(const std::vector<std::uint8_t>& rgb) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    if (rgb[i] == 0xc9 && rgb[i + 1] == 0x2a && rgb[i + 2] == 0x2a) ++count;
  return count;
}

std::vector<std::uint8_t> png_rgb(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, file.c_str()) == 0) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) return {};
  return rgb;
}

class DesktopOverlayStepsAside : public OverlayTurnTest {
 protected:
  std::unique_ptr<WindowManager> manager;
  std::unique_ptr<GtkTextArea> editor;
  std::unique_ptr<TestXClient> x;

  void before_start() override {
    manager = std::make_unique<WindowManager>(s->display());
    editor = std::make_unique<GtkTextArea>(s->display(), "Holiday notes");
    x = std::make_unique<TestXClient>(s->display());
    ASSERT_TRUE(wait_until([&] { return x->focus_within(editor->window()); }, kDesktopStepSeconds))
        << "the window manager did not focus the editor: the focus is on " << x->focus_window() << ", the editor is "
        << editor->window();
  }

  void SetUp() override {
    OverlayTurnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The start may show the overlay: the owner puts it away and works in the editor.
    ASSERT_EQ(s->run_async(turn_call("plugin:window|hide")), (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(s->wait_for("return document.hidden === true;"));
    ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(editor->window())}), 0);
    ASSERT_TRUE(wait_until([&] { return x->focus_within(editor->window()); }, kDesktopStepSeconds));
  }

  int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.env = s->app_env()}).exit_code;
  }

  // The owner's summon: the shortcut, pressed on the real keyboard path, over the editor; the
  // overlay is then in front with the composer's focus.
  void summon() {
    ASSERT_EQ(xdotool({"key", "ctrl+backslash"}), 0);
    ASSERT_TRUE(
        s->wait_for("return !document.hidden && document.hasFocus() && "
                    "document.activeElement === document.getElementById('composer-input');"))
        << "the page: "
        << s->run_sync(
                "return [document.hidden, document.hasFocus(), document.activeElement && "
                "document.activeElement.id];")
               .dump()
        << "; the X focus is on " << x->focus_window() << ", the editor is " << editor->window() << "\n"
        << log();
    ASSERT_TRUE(wait_until([&] { return !x->focus_within(editor->window()); }, kDesktopStepSeconds));
  }

  // Types the request into the composer as the owner would, and Enter.
  void ask(const std::string& request) {
    ASSERT_EQ(xdotool({"type", "--delay", "20", "--", request}), 0);
    ASSERT_TRUE(s->wait_for("return document.getElementById('composer-input').value === " + json(request).dump() + ";"))
        << s->run_sync("return document.getElementById('composer-input').value;");
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
  }

  bool overlay_hidden() { return s->run_sync("return document.hidden;") == json(true); }
};

TEST_F(DesktopOverlayStepsAside, ATypedRequestTypesIntoTheOwnersEditorAndLeavesTheFocusThere) {
  ASSERT_NO_FATAL_FAILURE(summon());
  proxy.script({{plan_of("keyboard.type", {{"text", "hello from Quillmere"}})}, {kRespond}, {answer("Typed.")}});
  ASSERT_NO_FATAL_FAILURE(ask("write 'hello from Quillmere' into my editor"));
  ASSERT_TRUE(editor->wait_for_text("hello from Quillmere")) << "the editor holds: " << editor->text() << "\n" << log();
  ASSERT_TRUE(assistant_says("Typed.")) << turn_report();
  // The overlay stayed aside after the turn: hidden, the focus on the editor.
  EXPECT_TRUE(overlay_hidden());
  EXPECT_TRUE(x->focus_within(editor->window()));
  EXPECT_NE(log().find("a turn ended while the overlay stood aside"), std::string::npos) << log();

  // The next summon remembers the editor again and brings the overlay back over it.
  ASSERT_NO_FATAL_FAILURE(summon());
  EXPECT_FALSE(overlay_hidden());
}

TEST_F(DesktopOverlayStepsAside, AScreenCaptureShowsTheOwnersWindowWithoutTheOverlay) {
  ASSERT_NO_FATAL_FAILURE(summon());
  // The overlay in front as the owner sees it: its STOP ALL button is on the screen.
  {
    ScopedEnv display("DISPLAY", s->display());
    auto x11 = platform::X11Connection::open();
    ASSERT_TRUE(x11);
    auto shown = x11->grab_screen(platform::X11Grab::plain);
    ASSERT_TRUE(shown);
    ASSERT_GT(stop_red_pixels(shown->rgb), 100u);
  }
  proxy.script({{plan_of("screen.capture", json::object())}, {kRespond}, {answer("Captured.")}});
  ASSERT_NO_FATAL_FAILURE(ask("take a picture of my screen"));
  ASSERT_TRUE(assistant_says("Captured.")) << turn_report();
  std::vector<fs::path> pictures;
  for (const auto& entry : fs::directory_iterator(data() / "captures")) pictures.push_back(entry.path());
  ASSERT_EQ(pictures.size(), 1u);
  const auto rgb = png_rgb(pictures[0]);
  ASSERT_FALSE(rgb.empty());
  EXPECT_EQ(stop_red_pixels(rgb), 0u) << "the overlay is in the picture";
  // The editor's white text area fills much of it.
  std::size_t white = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    if (rgb[i] == 0xff && rgb[i + 1] == 0xff && rgb[i + 2] == 0xff) ++white;
  EXPECT_GT(white, rgb.size() / 3 / 5);
}

// A summon over the assistant's own window (the setup, here) counts as a summon over none of the
// owner's: the editor of an earlier summon is not handed the focus, nothing is typed anywhere,
// and the tool is refused as on the assistant's own surface.
TEST_F(DesktopOverlayStepsAside, ASummonOverTheAssistantsOwnWindowTypesNowhere) {
  ASSERT_NO_FATAL_FAILURE(summon());  // over the editor: the editor is remembered
  // The owner opens the setup again from Settings; it comes in front of everything.
  ASSERT_EQ(s->run_async("window.__ZORVIK__.event.emit('zorvik:reopen-wizard', {route: 'personalize'})"
                         ".then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));"),
            (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(wait_until(
      [&] { return s->run_async(turn_call("plugin:window|is_focused", "{label: 'wizard'}"))["value"] == true; },
      kDesktopStepSeconds));
  ASSERT_NO_FATAL_FAILURE(summon());  // over the setup's window
  proxy.script({{plan_of("keyboard.type", {{"text", "typed nowhere"}})}, {kRespond}, {answer("Not typed.")}});
  ASSERT_NO_FATAL_FAILURE(ask("write 'typed nowhere' into my editor"));
  ASSERT_TRUE(assistant_says("Not typed.")) << turn_report();
  EXPECT_EQ(editor->text(), "");
  EXPECT_FALSE(overlay_hidden());
  EXPECT_FALSE(x->focus_within(editor->window()));
  EXPECT_NE(log().find("the overlay was summoned over no window of the owner's: it stays in front"), std::string::npos)
      << log();
  EXPECT_NE(read_text_file(data() / "audit.log.jsonl").find("surface_blocked"), std::string::npos)
      << read_text_file(data() / "audit.log.jsonl");
}

TEST_F(DesktopOverlayStepsAside, TheStopAllShortcutEngagesTheHaltWhileTheOverlayIsHidden) {
  ASSERT_EQ(s->run_async(turn_call("plugin:window|hide")), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(s->wait_for("return document.hidden === true;"));
  ASSERT_EQ(s->run_async(turn_call("input_halt_status"))["value"]["halted"], false);
  ASSERT_EQ(xdotool({"key", "ctrl+shift+Escape"}), 0);
  EXPECT_TRUE(wait_until([&] { return s->run_async(turn_call("input_halt_status"))["value"]["halted"] == true; },
                         kDesktopStepSeconds))
      << log();
  EXPECT_TRUE(overlay_hidden());
  EXPECT_TRUE(x->focus_within(editor->window()));
}

// 2,000 letters that no key of the keyboard map has: each is typed with a spare keycode lent to
// it, again and again, while the window manager and every toolkit read the map at each change.
TEST_F(DesktopOverlayStepsAside, TheStopAllShortcutEndsALongTypingAndTheDesktopAnswersRightAfter) {
  // A second window of the owner's, the one to switch to afterwards; the editor back in front.
  const unsigned long list = x->open_window({.title = "Shopping list"});
  ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(editor->window())}), 0);
  ASSERT_TRUE(wait_until([&] { return x->active_window() == editor->window() && x->focus_within(editor->window()); },
                         kDesktopStepSeconds));
  const std::vector<unsigned long> map_before = x->keyboard_map();
  MappingNotices notices(s->display());

  std::u32string letters;
  for (char32_t c = 0; c < 2000; ++c) letters += static_cast<char32_t>(0x4E00 + c);
  ASSERT_NO_FATAL_FAILURE(summon());
  proxy.script({{plan_of("keyboard.type", {{"text", to_utf8(letters)}})}, {kRespond}, {answer("Stopped.")}});
  ASSERT_NO_FATAL_FAILURE(ask("write the letters into my editor"));
  ASSERT_TRUE(wait_until([&] { return unicode::count_scalars(editor->text()) >= 200; }, kDesktopStepSeconds))
      << "the editor holds " << unicode::count_scalars(editor->text()) << " letters\n"
      << log();
  const std::size_t notices_at_press = notices.count();
  const std::size_t letters_at_press = unicode::count_scalars(editor->text());

  const auto pressed = steady_clock::now();
  ASSERT_EQ(xdotool({"key", "ctrl+shift+Escape"}), 0);
  EXPECT_TRUE(wait_until([&] { return s->run_async(turn_call("input_halt_status"))["value"]["halted"] == true; },
                         kDesktopStepSeconds))
      << log();
  const double halted_after = seconds_since(pressed);
  // The call gives the lent keycodes back as it ends.
  ASSERT_TRUE(wait_until([&] { return x->keyboard_map() == map_before; }, kDesktopStepSeconds * 2));
  const double ended_after = seconds_since(pressed);

  const auto asked = steady_clock::now();
  ASSERT_EQ(xdotool({"windowactivate", std::to_string(list)}), 0);
  ASSERT_TRUE(wait_until([&] { return x->active_window() == list && x->focus_within(list); }, kDesktopStepSeconds * 2));
  const double switched_after = seconds_since(asked);
  const std::size_t typed = unicode::count_scalars(editor->text());

  std::cout << "letters typed at the press: " << letters_at_press << ", map notices by then: " << notices_at_press
            << "; halted after " << halted_after << " s, typing ended after " << ended_after
            << " s; the window manager switched windows after " << switched_after << " s; letters typed in all "
            << typed << ", map notices in all " << notices.count() << "\n";
  EXPECT_LT(halted_after, std::chrono::duration<double>(kStopBound).count());
  EXPECT_LT(ended_after, std::chrono::duration<double>(kStopBound).count());
  EXPECT_LT(switched_after, std::chrono::duration<double>(kStopBound).count());
  EXPECT_LT(typed, letters.size());
  // A few lending cycles' notices for each round through the spare keycodes, not one per letter.
  EXPECT_LT(notices_at_press, letters_at_press / 2);
}

}  // namespace
}  // namespace zorvik::test
