// The keyboard tools whole on a private X server, seen by a live application in front: text in
// any script arrives as the same characters in order (spare keycodes lent and the keyboard map
// given back), the key table and its chords, the refusals before any event, the typed text
// written nowhere, and the emergency stop ending a long text between two characters.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <thread>

#include "base/unicode.h"
#include "core/desktop_control/input_fixture.h"
#include "core/desktop_control/internal/input_session.h"
#include "core/desktop_control/keyboard_tools.h"
#include "core/foundation/desktop_stage.h"
#include "core/foundation/input_halt.h"
#include "platform/x11_desktop.h"

namespace zorvik::desktop_control {
namespace {

namespace fs = std::filesystem;
using Kind = test::XInputEvent::Kind;

constexpr unsigned long kSuperL = 0xffeb;

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out += unicode::next_scalar(text, pos);
  return out;
}

// The text as the application reads it: a carriage return types Return, as a line feed does.
std::u32string as_read(std::string_view text) {
  std::u32string out = code_points(text);
  for (char32_t& c : out)
    if (c == U'\r') c = U'\n';
  return out;
}

// `count` characters outside the Basic Multilingual Plane, far more distinct ones than the map has
// spare keycodes, in an order that reuses none right away.
std::string astral_text(std::size_t count) {
  std::u32string text;
  for (std::size_t i = 0; i < count; ++i) text += static_cast<char32_t>(0x1F600 + (i * 7) % 80);
  return test::to_utf8(text);
}

// The key press that typed character `index` of what the window read, if any.
const test::RecordedInput* press_typing(const std::vector<test::RecordedInput>& events, std::size_t index) {
  std::size_t read = 0;
  for (const auto& event : events) {
    if (event.kind != Kind::key_press) continue;
    read += test::typed_text({event}).size();
    if (read > index) return &event;
  }
  return nullptr;
}

// How long the typing promises the other clients to read the events typed with a lent keycode
// before it lends that keycode to another character.
constexpr auto kSettling = std::chrono::milliseconds(100);

// Judges the attempts at one text. A lent keycode is lent again only once the other clients had
// that settling time to read the events typed with it, so a window that read a key within that
// time after the server made it decoded it under the map it was typed with: a difference there is
// a fault of the typing. A window that read it later may have read a later map; such an attempt
// proves nothing and is typed again.
class Attempts {
 public:
  // True when the attempt settles the case: read as typed (`prefix`: its beginning), or misread
  // with the window in time (a failure). False: the window lagged at the difference.
  bool judge(const std::vector<test::RecordedInput>& events, const std::u32string& expected, bool prefix) {
    const std::u32string typed = test::typed_text(events);
    if (prefix ? expected.starts_with(typed) : typed == expected) return true;
    const auto at = static_cast<std::size_t>(
        std::mismatch(typed.begin(), typed.end(), expected.begin(), expected.end()).first - typed.begin());
    const test::RecordedInput* press = press_typing(events, at);
    const auto lag = press != nullptr ? test::read_lag(*press) : std::chrono::milliseconds(0);
    const std::string line =
        fmt::format("read {} of {}, first difference at {} (read {} ms after it was typed): {}", typed.size(),
                    expected.size(), at, lag.count(), test::to_utf8(std::u32string_view(typed).substr(at, 20)));
    // A millisecond's rounding on each clock.
    if (lag + std::chrono::milliseconds(2) < kSettling) {
      ADD_FAILURE() << "misread with the window in time: " << line;
      return true;
    }
    lagged_.push_back(line);
    return false;
  }
  // Once the attempts are over: when the window lagged through every one, nothing was judged and
  // the case says so; lagged attempts before a judged one are logged, so that a lag that grows
  // common is noticed.
  void report(std::size_t attempts, std::string_view retried) const {
    if (lagged_.empty()) return;
    std::cout << (lagged_.size() == attempts ? "not judged: the window lagged past the settling in every attempt: "
                                             : std::string(retried) + " after the window lagged: ")
              << fmt::format("{}", fmt::join(lagged_, "; ")) << "\n";
  }

 private:
  std::vector<std::string> lagged_;
};

class KeyboardCall : public InputCall {
 protected:
  // What the application has read so far as text, once `count` characters arrived.
  std::u32string text_after(std::size_t count) {
    window->wait_until([count](const auto& events) { return test::typed_text(events).size() >= count; });
    return test::typed_text(window->events());
  }
  // The key events as (pressed, the key's keysym).
  std::vector<std::pair<bool, unsigned long>> keys() {
    std::vector<std::pair<bool, unsigned long>> seen;
    for (const auto& event : window->events())
      if (event.kind == Kind::key_press || event.kind == Kind::key_release)
        seen.emplace_back(event.kind == Kind::key_press, event.key);
    return seen;
  }
};

// Each spare keycode is lent again 100 ms after its events were synced, and given back 100 ms
// after the last; a client that lags further behind reads a later map. The test window lags that
// far now and then on a loaded machine (and often under the sanitizers), and every round through
// the spares is one more chance of it, so the long text is 400 characters: still many rounds
// through every spare keycode. An attempt the window lagged through is typed again, up to five
// attempts in all.
constexpr std::size_t kAstralCount = 400;
constexpr std::size_t kAttempts = 5;

TEST_F(KeyboardCall, TextInAnyScriptArrivesAsTypedAndTheMapIsGivenBack) {
  const std::vector<unsigned long> map_before = client.keyboard_map();
  struct Case {
    std::string text;
    std::size_t typed_chars;
  };
  const std::vector<Case> cases = {
      {"a\nb", 3},
      {"\n", 1},
      {"done.\n", 6},
      {"x\r\ny", 4},
      {"Tab\tAnd Shift: Q!", 17},
      {"Ünïcödé façade ÿ", 16},
      {"Ελληνικά και русский", 20},
      {"漢字とかな、한국어", 9},
      {"😀x", 2},
      {astral_text(kAstralCount), kAstralCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::u32string expected = as_read(c.text);
    Attempts attempts;
    for (std::size_t attempt = 0; attempt < kAttempts; ++attempt) {
      window->clear();
      EXPECT_EQ(completed("keyboard.type", Json{{"text", c.text}}), (Json{{"typedChars", c.typed_chars}}));
      const auto seen = window->events();
      EXPECT_TRUE(presses_released(seen));
      EXPECT_EQ(client.keyboard_map(), map_before);
      if (attempts.judge(seen, expected, false)) break;
    }
    attempts.report(kAttempts, "typed again");
  }
}

// The whole keyboard map as the server's keyboard extension holds it: types, groups and actions
// of every key, which the core map does not show.
std::string extension_map(const std::string& display) {
  return test::run_process({"/usr/bin/xkbcomp", "-xkb", display, "-"},
                           {.env = std::map<std::string, std::string>{{"DISPLAY", display}}})
      .out;
}

// The spare keycodes of a usual map are scattered: each lending is one change of the map all the
// same (every client reads its map again at each notice), and the keys between the spares keep
// their types and groups through it.
TEST_F(KeyboardCall, EachLendingIsOneMapChangeThatLeavesTheOtherKeysAsTheyWere) {
  const std::string before = extension_map(x.name());
  ASSERT_NE(before.find("xkb_symbols"), std::string::npos);
  test::MappingNotices notices(x.name());
  EXPECT_EQ(completed("keyboard.type", Json{{"text", astral_text(kAstralCount)}}),
            (Json{{"typedChars", kAstralCount}}));
  // A lending serves as many characters as there are spares (a few notices each, one for every
  // keyboard device of the server); a change for each run of neighbouring spares was about one
  // for each character.
  const std::size_t seen = notices.count();
  EXPECT_LT(seen, kAstralCount / 2) << seen << " notices";
  EXPECT_EQ(extension_map(x.name()), before);
}

// A GTK application busy 10 ms with each key press reads a long text of distinct characters
// (many more than the map has spare keycodes, so each spare is lent again and again) exactly:
// a lent keycode is lent to another character only once the application answered a ping sent
// after what was typed with it, and the map is given back once it read the last.
TEST_F(KeyboardCall, ASlowApplicationReadsALongTextOfDistinctCharactersExactly) {
  const std::vector<unsigned long> map_before = client.keyboard_map();
  test::GtkTextArea editor(x.name(), "Holiday notes", 10);
  client.activate(editor.window());
  std::u32string text;
  for (char32_t c = 0; c < 1500; ++c) text += static_cast<char32_t>(0x4E00 + c);
  const std::string utf8 = test::to_utf8(text);
  EXPECT_EQ(completed("keyboard.type", Json{{"text", utf8}}), (Json{{"typedChars", 1500}}));
  editor.wait_for_text(utf8, std::chrono::seconds(10));
  const std::u32string read = code_points(editor.text());
  const auto at = std::mismatch(read.begin(), read.end(), text.begin(), text.end()).first - read.begin();
  EXPECT_EQ(read, text) << "read " << read.size() << " characters, the first difference at " << at;
  EXPECT_EQ(client.keyboard_map(), map_before);
}

// A window that says it answers pings and never does (a hung application): the text ends at the
// first lending of spare keycodes again, after the bound, with what was typed read as typed, and
// the map is given back.
TEST_F(KeyboardCall, AWindowThatNeverAnswersEndsTheTextAfterTheBoundWithoutAMisread) {
  const std::vector<unsigned long> map_before = client.keyboard_map();
  test::LiveXRecorder hung(
      x.name(),
      test::XWindowSpec{
          .title = "Holiday plans.txt", .pid = app, .client_machine = platform::host_name(), .lists_ping = true});
  client.activate(hung.window());
  const std::string text = astral_text(400);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = execute_keyboard_type(text);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "windows_api_failed");
  EXPECT_NE(answer.error().message.find("did not read the typed characters within 5 s"), std::string::npos)
      << answer.error().message;
  EXPECT_GE(took, internal::kClientRoundTripLimit);
  const std::u32string typed = test::typed_text(hung.events());
  EXPECT_FALSE(typed.empty());
  EXPECT_LT(typed.size(), 400u);
  EXPECT_TRUE(as_read(text).starts_with(typed));
  EXPECT_EQ(client.keyboard_map(), map_before);
}

// The front end steps aside before the broker probes the window in front: with a protected
// window in front (a shell), whose refusal a probe before the step would give, the stage puts the
// owner's window in front and the text arrives there. Only the tools whose traits say they act on
// or read the desktop ask for it, and not under the emergency stop.
TEST_F(KeyboardCall, TheFrontEndStepsAsideBeforeTheWindowInFrontIsProbed) {
  show(start_process({"/bin/bash", "-c", "sleep 600"}), "Quillmere");
  int asked = 0;
  foundation::set_desktop_stage({[&] {
                                   ++asked;
                                   client.activate(window->window());
                                 },
                                 {}});
  struct Unset {
    ~Unset() { foundation::set_desktop_stage({}); }
  } unset;
  EXPECT_EQ(completed("keyboard.type", Json{{"text", "ok"}}), (Json{{"typedChars", 2}}));
  EXPECT_EQ(test::to_utf8(text_after(2)), "ok");
  EXPECT_EQ(asked, 1);
  (void)completed("cursor.position", Json::object());
  EXPECT_EQ(asked, 1);
  // Under the emergency stop the windows stay put: the stop's banner stays in view.
  foundation::engage_input_halt("test stop", false);
  EXPECT_NE(error_of("keyboard.type", Json{{"text", "no"}}), "completed");
  EXPECT_EQ(asked, 1);
}

TEST_F(KeyboardCall, TextIsRefusedWholeBeforeAnyEvent) {
  const std::string prefix = "invalid_args: ";
  EXPECT_EQ(outcome_of(execute_keyboard_type(astral_text(4001))), prefix + "text must be 1..=4000 characters");
  EXPECT_EQ(outcome_of(execute_keyboard_type("")), prefix + "text must be 1..=4000 characters");
  const std::vector<std::pair<std::string, std::string>> controls = {{"ab\x07"
                                                                      "c",
                                                                      "U+0007"},
                                                                     {"ok\x1b[1m", "U+001B"},
                                                                     {"del\x7f", "U+007F"},
                                                                     {"next\xc2\x85line", "U+0085"}};
  for (const auto& [text, code_point] : controls) {
    EXPECT_EQ(outcome_of(execute_keyboard_type(text)),
              prefix + "text holds the control character " + code_point + ", which no key types; nothing was typed");
  }
  // The argument check comes before the stop's.
  foundation::engage_input_halt("test stop", false);
  EXPECT_EQ(outcome_of(execute_keyboard_type("a\x01")).substr(0, 14), prefix);
  EXPECT_EQ(outcome_of(execute_keyboard_type("fine")).substr(0, 14), "input_halted: ");
  EXPECT_TRUE(window->events().empty());
}

TEST_F(KeyboardCall, KeysPressTheirKeysymsWithModifiersAroundThem) {
  EXPECT_EQ(completed("keyboard.press", Json{{"key", "a"}, {"modifiers", {{"command", true}}}}),
            (Json{{"pressed", true}, {"key", "a"}}));
  EXPECT_EQ(keys(), (std::vector<std::pair<bool, unsigned long>>{
                        {true, kSuperL}, {true, 'a'}, {false, 'a'}, {false, kSuperL}}));

  struct Case {
    std::string key;
    unsigned long keysym;
  };
  const std::vector<Case> cases = {
      {"A", 'a'},
      {"7", '7'},
      {"Enter", 0xff0d},
      {"F1", 0xffbe},
      {"F12", 0xffc9},
      {"Delete", 0xff08},
      {"ForwardDelete", 0xffff},
      {"PageUp", 0xff55},
      {"PageDown", 0xff56},
      {"ArrowLeft", 0xff51},
      {"Esc", 0xff1b},
      {"\\", '\\'},
      {"Grave", '`'},
      {"'", '\''},
  };
  for (const auto& c : cases) {
    window->clear();
    EXPECT_EQ(outcome_of(execute_keyboard_press(c.key, std::nullopt)), "completed") << c.key;
    EXPECT_EQ(keys(), (std::vector<std::pair<bool, unsigned long>>{{true, c.keysym}, {false, c.keysym}})) << c.key;
  }

  // Every modifier, pressed in order and released in reverse.
  window->clear();
  EXPECT_EQ(outcome_of(execute_keyboard_press(
                "z", KeyModifiers{.command = true, .shift = true, .option = true, .control = true})),
            "completed");
  EXPECT_EQ(keys(), (std::vector<std::pair<bool, unsigned long>>{{true, kSuperL},
                                                                 {true, 0xffe3},
                                                                 {true, 0xffe1},
                                                                 {true, 0xffe9},
                                                                 {true, 'z'},
                                                                 {false, 'z'},
                                                                 {false, 0xffe9},
                                                                 {false, 0xffe1},
                                                                 {false, 0xffe3},
                                                                 {false, kSuperL}}));
}

TEST_F(KeyboardCall, UnknownAndBlankKeysAreRefusedWithoutAnEvent) {
  const std::string supported =
      ". Supported keys are letters a-z, digits 0-9, F1-F12, and named keys: Return, Tab, Space, Escape, Delete, "
      "Backspace, ArrowUp, ArrowDown, ArrowLeft, ArrowRight, Home, End, PageUp, PageDown.";
  EXPECT_EQ(outcome_of(execute_keyboard_press("enter", std::nullopt)),
            "unknown_key: unknown key \"enter\"" + supported);
  EXPECT_EQ(outcome_of(execute_keyboard_press("f1", std::nullopt)), "unknown_key: unknown key \"f1\"" + supported);
  EXPECT_EQ(outcome_of(execute_keyboard_press(" Tab", std::nullopt)), "unknown_key: unknown key \" Tab\"" + supported);
  EXPECT_EQ(outcome_of(execute_keyboard_press("F13", std::nullopt)).substr(0, 13), "unknown_key: ");
  EXPECT_EQ(outcome_of(execute_keyboard_press("  ", std::nullopt)), "invalid_args: key must be 1..=32 characters");
  EXPECT_EQ(outcome_of(execute_keyboard_press(std::string(33, 'x'), std::nullopt)),
            "invalid_args: key must be 1..=32 characters");
  EXPECT_EQ(error_of("keyboard.press", Json{{"key", "f1"}}).substr(0, 23), "local_tool_unknown_key:");
  // Input is refused before the key is looked at.
  foundation::begin_approval_prompt("test-prompt");
  EXPECT_EQ(outcome_of(execute_keyboard_press("no such key", std::nullopt)).substr(0, 18), "approval_pending: ");
  EXPECT_TRUE(window->events().empty());
}

TEST_F(KeyboardCall, TheTypedTextIsWrittenNowhere) {
  const std::string sentinel = "zq-sentinel-4417-typed";
  testing::internal::CaptureStderr();
  const Json answer = completed("keyboard.type", Json{{"text", sentinel}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, (Json{{"typedChars", sentinel.size()}}));
  EXPECT_EQ(test::to_utf8(text_after(sentinel.size())), sentinel);
  EXPECT_EQ(err.find(sentinel), std::string::npos);
  // The ledger's database, the audit log and every other file the call wrote under the home.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(sentinel), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0u);
  EXPECT_NE(ledger_sql("SELECT count(*) FROM sqlite_master"), "0");
}

TEST_F(KeyboardCall, TheStopEndsALongTextBetweenTwoCharacters) {
  const std::vector<unsigned long> map_before = client.keyboard_map();
  const std::string text = astral_text(4000);
  const std::u32string expected = as_read(text);
  // A window that lags past a lent keycode's settling may read a later map (see above): such an
  // attempt is stopped again; a stop that cut a character spoils every attempt.
  Attempts attempts;
  for (std::size_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (foundation::is_input_halted()) foundation::input_halt_release(nullptr);
    window->clear();
    auto typing = std::async(std::launch::async, [&text] { return execute_keyboard_type(text); });
    ASSERT_TRUE(window->wait_until([](const auto& events) { return test::typed_text(events).size() >= 30; }));
    foundation::engage_input_halt("test stop", false);
    const auto answer = typing.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "input_halted");

    const auto seen = window->events();
    const std::u32string typed = test::typed_text(seen);
    EXPECT_LT(typed.size(), 4000u);
    EXPECT_TRUE(presses_released(seen));
    EXPECT_EQ(client.keyboard_map(), map_before);
    // Nothing arrives after the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(window->events().size(), seen.size());
    if (attempts.judge(seen, expected, true)) break;
  }
  attempts.report(kAttempts, "stopped again");
}

}  // namespace
}  // namespace zorvik::desktop_control
