// The keyboard tools' bodies: typing literal text in any script and pressing one key with
// modifiers, into whatever window is in front, through XTEST. Each character becomes its
// keysym and is typed with a key of the keyboard map that has it, or with a spare keycode lent
// to it for the call. The emergency stop is read again between characters: a long text ends
// between two of them with nothing left held down and the keyboard map as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"

namespace zorvik::desktop_control {

inline constexpr std::string_view kUnknownKey = "unknown_key";
inline constexpr std::size_t kMaxTypedChars = 4000;
inline constexpr std::size_t kMaxKeyChars = 32;

inline constexpr foundation::ToolThreadFamily kKeyboardTypeThread{
    .thread_name = "keyboard-keyboard.type",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for keyboard.type: ",
    .died = "join temporary runtime for keyboard.type: ",
};
inline constexpr foundation::ToolThreadFamily kKeyboardPressThread{
    .thread_name = "keyboard-keyboard.press",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for keyboard.press: ",
    .died = "join temporary runtime for keyboard.press: ",
};

struct KeyModifiers {
  bool command = false;
  bool shift = false;
  bool option = false;
  bool control = false;
  bool operator==(const KeyModifiers&) const = default;
};

// The keysym a character is typed as: the code point itself in Latin-1's printable ranges,
// else 0x01000000 plus the code point; tab and carriage return are Tab and Return. Control
// characters have none.
std::optional<std::uint32_t> keysym_of_character(char32_t character);
// The key a name of the key table presses, as a keysym; none for any other name.
std::optional<std::uint32_t> parse_key_name(std::string_view name);
Error unknown_key_error(std::string_view name);
// The modifiers' keysyms in pressing order: Super_L, Control_L, Shift_L, Alt_L.
std::vector<std::uint32_t> modifier_keysyms(const KeyModifiers& modifiers);

// "invalid_args" for an empty text, one of more than 4000 characters, or one holding a control
// character other than tab, line feed and carriage return (it has no key): before any event.
Result<void> check_typed_text(std::string_view text);
// The preflight, then the text line by line: Return between lines (one character each), each
// line's characters, one sync at the end of each line. The number of characters typed.
Result<std::size_t> send_unicode_text(std::string_view text);
// The preflight, then the key looked up ("unknown_key"), then the chord.
Result<void> press_key(std::string_view key, const std::optional<KeyModifiers>& modifiers);

// {"typedChars"}; the text itself is written nowhere.
Result<Json> execute_keyboard_type(std::string_view text);
// {"pressed": true, "key"}.
Result<Json> execute_keyboard_press(std::string_view key, const std::optional<KeyModifiers>& modifiers);

}  // namespace zorvik::desktop_control
