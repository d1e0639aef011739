// How stimuli from outside the pages reach the two windows: window lookup, summoning the
// overlay, events, the deep-link router, the global-shortcut handler, wizard routes, tray clicks.
// Used by the start, the setup step, the loopback endpoint and the tray.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/app_shell.h"

namespace zorvik::app {

inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kWizardLabel = "wizard";

std::shared_ptr<foundation::AppWindow> find_window(foundation::AppShell& app, std::string_view label);
// Unminimize, show, focus the overlay, in this order; each failure is dropped.
void summon_overlay(foundation::AppShell& app);
Result<void> emit_app_event(foundation::AppShell& app, std::string_view event, std::string payload_json);
// The events these stimuli raise (see `foundation::ShellEvent`).
inline const foundation::ShellEvent kDeepLinkSendEvent{"zorvik:deep-link-send"};
inline const foundation::ShellEvent kDeepLinkUnknownEvent{"zorvik:deep-link-unknown"};
inline const foundation::ShellEvent kHotkeySummonEvent{"zorvik:hotkey-summon"};
inline const foundation::ShellEvent kVoicePushToTalkEvent{"zorvik:voice-pth"};
inline const foundation::ShellEvent kWizardRouteEvent{"zorvik:wizard-route"};

// Whether the shell alone raises this event: every `foundation::ShellEvent` declared in the
// program. A page that emits one is refused, so that no page can route a `send` as a link from
// outside would, nor tell the back end or the other pages what did not happen.
bool event_raised_by_shell(std::string_view event);

// A URL of the application's schemes, as the router reads it.
struct DeepLink {
  std::string text;   // the URL as delivered
  std::string route;  // the host, else the path without leading "/"
  std::string query;  // raw query, without "?"
};
std::optional<DeepLink> parse_deep_link(std::string_view url);
bool is_app_deep_link_scheme(std::string_view url);
// The first pair named exactly "text" of an application/x-www-form-urlencoded query, decoded.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

// Listener of "deep-link://new-url": the payload is a JSON array of URL texts.
void handle_deep_link_url(foundation::AppShell& app, const std::string& payload_json);

enum class ShortcutState { pressed, released };
enum ShortcutModifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };
struct Shortcut {
  unsigned modifiers = 0;
  std::string code;  // the key's W3C UI Events code value, "Backslash", "Space", "Escape"
};
// The shortcut that engages the emergency stop from anywhere on the desktop, the overlay hidden
// or not (its text "shift+control+Escape").
inline constexpr const char* kStopAllShortcut = "CmdOrCtrl+Shift+Escape";

// Modifiers in the order shift, control, alt, super, lower case, each followed by "+", then the code.
std::string shortcut_text(const Shortcut& shortcut);
// Parses "CmdOrCtrl+Backslash", "Alt+Space", "CmdOrCtrl+Shift+Escape" and the like; none when it
// does not parse.
std::optional<Shortcut> parse_shortcut(std::string_view text);
void handle_global_shortcut(foundation::AppShell& app, const Shortcut& shortcut, ShortcutState state);

void open_wizard_at_route(foundation::AppShell& app, const std::string& route);
// Listener of `zorvik:reopen-wizard`.
void on_reopen_wizard(foundation::AppShell& app, const std::string& payload_json);

enum class TrayButton { left, right, middle };
enum class TrayButtonState { up, down };
enum class TrayEventKind { click, double_click, enter, move, leave };
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::up;
};
void on_tray_click(foundation::AppShell& app, const TrayEvent& event);

}  // namespace zorvik::app
