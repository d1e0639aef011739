/*
 * Turns text or a key name into X11 key events and posts them through one InputSession per call.
 * The execute functions check their arguments, run the work through run_tool_operation and wrap
 * the outcome as JSON. Inside it, send_unicode_text and press_key pass the preflight, open the
 * session, find a key for each keysym and queue the presses and releases. A keysym the map lacks
 * gets a spare keycode, and the session's record of spares typed with decides when text must pause
 * before lending again. The preflight comes before the session, and a sync before any settling.
 */
#include "core/desktop_control/keyboard_tools.h"

#include <fmt/format.h>
#include <array>
#include <utility>

#include "base/unicode.h"
#include "core/desktop_control/cursor_tools.h"
#include "core/desktop_control/input_preflight.h"
#include "core/desktop_control/internal/input_session.h"
#include "core/foundation/input_halt.h"

namespace zorvik::desktop_control {

namespace {

using internal::InputSession;
using internal::KeyStroke;
using platform::X11InputEvent;

constexpr std::uint32_t kKeysymSuperL = 0xffeb;
constexpr std::uint32_t kKeysymControlL = 0xffe3;
constexpr std::uint32_t kKeysymAltL = 0xffe9;

// The named keys of the key table and their keysyms.
constexpr auto kNamedKeys = std::to_array<std::pair<std::string_view, std::uint32_t>>({
    {"Return", 0xff0d},
    {"Enter", 0xff0d},
    {"Tab", 0xff09},
    {"Space", 0x20},
    {"Escape", 0xff1b},
    {"Esc", 0xff1b},
    {"Backspace", 0xff08},
    {"Delete", 0xff08},
    {"ForwardDelete", 0xffff},
    {"ArrowLeft", 0xff51},
    {"ArrowUp", 0xff52},
    {"ArrowRight", 0xff53},
    {"ArrowDown", 0xff54},
    {"Home", 0xff50},
    {"End", 0xff57},
    {"PageUp", 0xff55},
    {"PageDown", 0xff56},
    {"Semicolon", 0x3b},
    {";", 0x3b},
    {"Equal", 0x3d},
    {"=", 0x3d},
    {"Comma", 0x2c},
    {",", 0x2c},
    {"Minus", 0x2d},
    {"-", 0x2d},
    {"Period", 0x2e},
    {".", 0x2e},
    {"Slash", 0x2f},
    {"/", 0x2f},
    {"Grave", 0x60},
    {"`", 0x60},
    {"LeftBracket", 0x5b},
    {"[", 0x5b},
    {"Backslash", 0x5c},
    {"backslash", 0x5c},
    {"\\", 0x5c},
    {"RightBracket", 0x5d},
    {"]", 0x5d},
    {"Quote", 0x27},
    {"'", 0x27},
});

// Tab, line feed and carriage return fall in the first range too, so a caller that accepts them
// has to test for them before asking here.
bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string code_point_text(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

// next_scalar moves pos on, so the loop has no step of its own. The byte count is enough room,
// since each scalar takes at least one byte.
std::vector<char32_t> code_points_of(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(unicode::next_scalar(text, pos));
  return out;
}

// Two events for a plain stroke, four for a shifted one: Shift down, key down, key up, Shift up.
// For a shifted stroke the caller must have made sure that shift.keycode is not 0.
void add_stroke(std::vector<X11InputEvent>& events, const KeyStroke& stroke, const KeyStroke& shift) {
  if (stroke.shifted)
    events.push_back({.kind = X11InputEvent::Kind::key, .code = shift.keycode, .press = true, .to = {}});
  events.push_back({.kind = X11InputEvent::Kind::key, .code = stroke.keycode, .press = true, .to = {}});
  events.push_back({.kind = X11InputEvent::Kind::key, .code = stroke.keycode, .press = false, .to = {}});
  if (stroke.shifted)
    events.push_back({.kind = X11InputEvent::Kind::key, .code = shift.keycode, .press = false, .to = {}});
}

// A key for the keysym: one of the map's, or a spare lent to it (and to those that follow it).
std::optional<KeyStroke> key_without_waiting(InputSession& session, std::uint32_t keysym,
                                             std::span<const std::uint32_t> upcoming) {
  // Finds a key of the map as well as a spare lent earlier, so the map is changed just when a
  // keysym has neither.
  if (auto stroke = session.find(keysym)) return stroke;
  // Lending for all of `upcoming` lets one change of the map serve several characters. It may lend
  // nothing, when each spare was typed with since the last settling; the second find then comes
  // back empty and the caller decides whether to wait.
  session.lend_spares(upcoming);
  return session.find(keysym);
}

Error no_key_error(std::uint32_t keysym) {
  return windows_api_failed_error(
      fmt::format("SendInput: the keyboard map has no key for keysym 0x{:x} and no spare keycode to lend", keysym));
}

}  // namespace

// Tab and the line ends are taken out before the control test, which would refuse them. U+00E9
// gives 0xe9, while U+20AC gives 0x010020ac.
std::optional<std::uint32_t> keysym_of_character(char32_t c) {
  if (c == U'\t') return internal::kKeysymTab;
  if (c == U'\r' || c == U'\n') return internal::kKeysymReturn;
  if (is_control_character(c)) return std::nullopt;
  if (c <= 0xFF) return static_cast<std::uint32_t>(c);
  return 0x01000000u + static_cast<std::uint32_t>(c);
}

std::optional<std::uint32_t> parse_key_name(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c);
    // Folded to lower case, so "A" and "a" name the same key and no Shift is implied; a chord that
    // needs Shift has to ask for it as a modifier.
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A' + 'a');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
  }
  // "F5" gives 0xffbe + 4 = 0xffc2. "F0", "F05" and "F13" end here with no key, and no name in the
  // table is cut off by that, as none of two or three characters starts with F.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int number = 0;
    for (const char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    // F1 to F12, without leading zeros.
    if (name[1] != '0' && number >= 1 && number <= 12) return 0xffbeu + static_cast<std::uint32_t>(number - 1);
    return std::nullopt;
  }
  // Names match exactly, case included: "Return" is found, "return" is not. One-character names
  // such as ";" also arrive here, since the tests above take just letters and digits.
  for (const auto& [key, keysym] : kNamedKeys)
    if (key == name) return keysym;
  return std::nullopt;
}

// The list of keys is fixed text, not built from kNamedKeys, so a change to the table does not
// show up in it.
Error unknown_key_error(std::string_view name) {
  return tool_error_with_message(
      kUnknownKey, "unknown key " + unicode::debug_quoted(name) +
                       ". Supported keys are letters a-z, digits 0-9, F1-F12, and named keys: Return, Tab, Space, "
                       "Escape, Delete, Backspace, ArrowUp, ArrowDown, ArrowLeft, ArrowRight, Home, End, PageUp, "
                       "PageDown.");
}

// press_key presses in the order of this list and releases in reverse. With no modifier set the
// list is empty and the key is pressed alone.
std::vector<std::uint32_t> modifier_keysyms(const KeyModifiers& modifiers) {
  std::vector<std::uint32_t> keysyms;
  if (modifiers.command) keysyms.push_back(kKeysymSuperL);
  if (modifiers.control) keysyms.push_back(kKeysymControlL);
  if (modifiers.shift) keysyms.push_back(internal::kKeysymShiftL);
  if (modifiers.option) keysyms.push_back(kKeysymAltL);
  return keysyms;
}

Result<void> check_typed_text(std::string_view text) {
  // The limit counts scalars, not bytes, so text in a multi-byte script gets the same 4000
  // characters as ASCII.
  const std::size_t count = unicode::count_scalars(text);
  if (count == 0 || count > kMaxTypedChars) return fail(tool_error_invalid_args("text must be 1..=4000 characters"));
  for (const char32_t c : code_points_of(text)) {
    if (!keysym_of_character(c)) {
      return fail(tool_error_invalid_args("text holds the control character " + code_point_text(c) +
                                          ", which no key types; nothing was typed"));
    }
  }
  return {};
}

Result<std::size_t> send_unicode_text(std::string_view text) {
  // Comes before the preflight so that a refused text leaves the recorded surface in its slot. It
  // also makes the dereference of keysym_of_character below valid for each character.
  ZORVIK_TRY(check_typed_text(text));
  ZORVIK_TRY(preflight_desktop_input());
  const std::vector<char32_t> characters = code_points_of(text);
  std::vector<std::uint32_t> keysyms;
  keysyms.reserve(characters.size());
  for (const char32_t c : characters) keysyms.push_back(*keysym_of_character(c));

  auto session = ZORVIK_TRY(InputSession::open("SendInput"));
  // Keycode 0 stands for a map without Shift. That is no error yet: text with no shifted stroke
  // can still be typed, and the loop refuses the first character that needs one.
  const KeyStroke shift = session.find(internal::kKeysymShiftL).value_or(KeyStroke{});

  std::size_t typed = 0;
  // The events of the current line: queued, and taken by the server so far.
  std::size_t line_given = 0;
  // A line may be synced more than once, before each settling and at its end, so accepted events
  // add up. For "aB" with B on a shifted level, 2 + 4 = 6 events are given; a failure after 3
  // reads "sent 3 of 6".
  std::size_t line_taken = 0;
  const auto line_failed = [&] {
    return windows_api_failed_error("SendInput sent " + std::to_string(line_taken) + " of " +
                                    std::to_string(line_given) + " unicode events");
  };
  // Waits for the server; false when it refused an event of the line.
  const auto sync_line = [&] {
    const auto report = session.sync();
    line_taken += report.accepted;
    return !report.failure;
  };
  std::vector<X11InputEvent> events;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    // The stop, or an approval prompt that opened, ends the text between two characters.
    if (auto permitted = foundation::ensure_input_permitted(); !permitted) {
      // Strokes are queued whole, so no key is down at this point; the call still sends what
      // earlier characters queued and waits for the server to process it.
      session.release_held();
      return fail(permitted.error());
    }
    // Starts at the current character, which puts its keysym first in line for a spare.
    const std::span<const std::uint32_t> upcoming = std::span(keysyms).subspan(i);
    events.clear();
    // Line feed alone ends a line. A carriage return takes the path below and is typed as Return
    // within its line.
    if (characters[i] == U'\n') {
      // The line's own events are synced first, so a refusal among them is reported with the
      // line's counts and not with those of Return.
      if (line_given > 0 && !sync_line()) return fail(line_failed());
      line_given = line_taken = 0;
      const auto enter = key_without_waiting(session, internal::kKeysymReturn, upcoming);
      if (!enter) return fail(no_key_error(internal::kKeysymReturn));
      add_stroke(events, {enter->keycode, false}, shift);
      session.queue(events);
      const auto report = session.sync();
      if (report.failure) {
        return fail(windows_api_failed_error("SendInput sent " + std::to_string(report.accepted) + " of " +
                                             std::to_string(events.size())));
      }
      ++typed;
      continue;
    }
    auto stroke = key_without_waiting(session, keysyms[i], upcoming);
    // With two spares and three characters the map lacks, the first lending serves two. At the
    // third both spares are unsettled, so no stroke is found and the text waits here. Without
    // spares there is nothing to wait for, and the missing key is reported below.
    if (!stroke && session.has_spares()) {
      // Every spare was typed with since the last settling: let the other clients read those
      // events under their mapping before lending the spares again.
      if (!sync_line()) return fail(line_failed());
      auto settled = session.settle_spares(true);
      if (settled == InputSession::Settling::stopped) {
        // A stop still in force ends the call here. If it was lifted meanwhile, typing may go on,
        // but nothing was settled, so the wait is done again, this time without being cut short.
        ZORVIK_TRY(foundation::ensure_input_permitted());
        settled = session.settle_spares(false);
      }
      // Typing on would give the next characters keys the window may still read as the last.
      if (settled == InputSession::Settling::unanswered)
        return fail(windows_api_failed_error(fmt::format(
            "SendInput: the window in front did not read the typed characters within {} s; {} of {} characters "
            "were typed, the rest was not",
            std::chrono::duration_cast<std::chrono::seconds>(internal::kClientRoundTripLimit).count(), typed,
            characters.size())));
      // Each spare is settled now, so one can be taken from an earlier keysym and lent to this
      // one.
      stroke = key_without_waiting(session, keysyms[i], upcoming);
    }
    if (!stroke) return fail(no_key_error(keysyms[i]));
    if (stroke->shifted && shift.keycode == 0) return fail(no_key_error(internal::kKeysymShiftL));
    add_stroke(events, *stroke, shift);
    session.queue(events);
    line_given += events.size();
    ++typed;
  }
  // Covers the last line, which has no line feed after it to trigger its sync.
  if (line_given > 0 && !sync_line()) return fail(line_failed());
  return typed;
}

Result<void> press_key(std::string_view key, const std::optional<KeyModifiers>& modifiers) {
  // Runs before the name is looked up, so even an unknown key uses up the recorded surface once
  // the guard has let the call through.
  ZORVIK_TRY(preflight_desktop_input());
  const auto keysym = parse_key_name(key);
  if (!keysym) return fail(unknown_key_error(key));
  const std::vector<std::uint32_t> modifier_syms = modifier_keysyms(modifiers.value_or(KeyModifiers{}));

  auto session = ZORVIK_TRY(InputSession::open("SendInput"));
  // Modifiers and key are asked for together, so lending for one does not take back a spare lent
  // to another. Nothing is queued until each has a key, so a shortage of spares fails before any
  // press.
  std::vector<std::uint32_t> wanted = modifier_syms;
  wanted.push_back(*keysym);
  std::vector<unsigned> modifier_codes;
  for (const std::uint32_t modifier : modifier_syms) {
    const auto stroke = key_without_waiting(session, modifier, wanted);
    if (!stroke) return fail(no_key_error(modifier));
    modifier_codes.push_back(stroke->keycode);
  }
  const auto stroke = key_without_waiting(session, *keysym, wanted);
  if (!stroke) return fail(no_key_error(*keysym));

  // The key itself, whatever level its keysym sits at: a chord names keys, not characters.
  std::vector<X11InputEvent> events;
  // Control, Shift and T make six events: the three presses, then the releases of T, Shift and
  // Control. The modifiers thus stay down around the whole stroke.
  for (const unsigned code : modifier_codes)
    events.push_back({.kind = X11InputEvent::Kind::key, .code = code, .press = true, .to = {}});
  events.push_back({.kind = X11InputEvent::Kind::key, .code = stroke->keycode, .press = true, .to = {}});
  events.push_back({.kind = X11InputEvent::Kind::key, .code = stroke->keycode, .press = false, .to = {}});
  for (auto it = modifier_codes.rbegin(); it != modifier_codes.rend(); ++it)
    events.push_back({.kind = X11InputEvent::Kind::key, .code = *it, .press = false, .to = {}});
  session.queue(events);
  const auto report = session.sync();
  if (report.failure) {
    return fail(windows_api_failed_error("SendInput sent " + std::to_string(report.accepted) + " of " +
                                         std::to_string(events.size())));
  }
  return {};
}

Result<Json> execute_keyboard_type(std::string_view text) {
  // Refuses a bad text before any operation is started. The lambda below owns a copy of the text
  // and does not depend on the caller's view.
  ZORVIK_TRY(check_typed_text(text));
  auto typed = ZORVIK_TRY(foundation::run_tool_operation<std::size_t>(
      kKeyboardTypeThread, [copy = std::string(text)] { return send_unicode_text(copy); }));
  return Json{{"typedChars", typed}};
}

Result<Json> execute_keyboard_press(std::string_view key, const std::optional<KeyModifiers>& modifiers) {
  // Trimming serves this test alone; the name is passed on as given, so " a" gets through here and
  // is then refused as an unknown key.
  if (unicode::trim_white_space(key).empty() || unicode::count_scalars(key) > kMaxKeyChars)
    return fail(tool_error_invalid_args("key must be 1..=32 characters"));
  // press_key yields no value, so true stands for success, while its error is handed on unchanged.
  auto pressed = foundation::run_tool_operation<bool>(kKeyboardPressThread, [copy = std::string(key), modifiers] {
    auto done = press_key(copy, modifiers);
    if (!done) return Result<bool>(fail(done.error()));
    return Result<bool>(true);
  });
  if (!pressed) return fail(pressed.error());
  return Json{{"pressed", true}, {"key", std::string(key)}};
}

}  // namespace zorvik::desktop_control
