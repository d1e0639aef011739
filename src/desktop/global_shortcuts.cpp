#include "desktop/global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <list>

namespace zorvik::desktop {

namespace {

struct Registered {
  app::Shortcut shortcut;
  KeyCode keycode = 0;
  bool pressed = false;
};

ShortcutHandler g_handler;
std::list<Registered> g_registered;  // stable addresses: keybinder keeps a pointer
bool g_filter_installed = false;

std::string keysym_name(const std::string& code) {
  if (code == "Backslash") return "backslash";
  if (code == "Space") return "space";
  if (code == "Escape") return "Escape";
  if (code.starts_with("Key") && code.size() == 4) return std::string(1, static_cast<char>(code[3] + 32));
  if (code.starts_with("Digit") && code.size() == 6) return code.substr(5);
  return {};
}

std::string accelerator(const app::Shortcut& s) {
  std::string text;
  if (s.modifiers & app::kShift) text += "<Shift>";
  if (s.modifiers & app::kControl) text += "<Ctrl>";
  if (s.modifiers & app::kAlt) text += "<Alt>";
  if (s.modifiers & app::kSuper) text += "<Super>";
  return text + keysym_name(s.code);
}

void on_pressed(const char*, void* data) {
  auto* entry = static_cast<Registered*>(data);
  if (entry->pressed) return;  // a held key repeats its press
  entry->pressed = true;
  if (g_handler) g_handler(entry->shortcut, app::ShortcutState::pressed);
}

// The grab delivers the key's release to us as well; the key binder reports only presses.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  for (auto& entry : g_registered) {
    if (entry.pressed && entry.keycode == event->xkey.keycode) {
      entry.pressed = false;
      if (g_handler) g_handler(entry.shortcut, app::ShortcutState::released);
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void init_global_shortcuts(ShortcutHandler handler) { g_handler = std::move(handler); }

Result<void> register_global_shortcut(const app::Shortcut& shortcut) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return fail(tool_error_new("unsupported", "global shortcuts need an X11 display"));
  const std::string name = keysym_name(shortcut.code);
  const KeySym keysym = name.empty() ? NoSymbol : XStringToKeysym(name.c_str());
  if (keysym == NoSymbol) return fail(tool_error_invalid_args("unknown key " + shortcut.code));
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const KeyCode keycode = XKeysymToKeycode(xdisplay, keysym);
  if (keycode == 0) return fail(tool_error_invalid_args("the keyboard has no key " + shortcut.code));
  if (!g_filter_installed) {
    keybinder_init();
    Bool supported = False;
    XkbSetDetectableAutoRepeat(xdisplay, True, &supported);
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
    g_filter_installed = true;
  }
  auto& entry = g_registered.emplace_back(Registered{shortcut, keycode, false});
  if (!keybinder_bind(accelerator(shortcut).c_str(), on_pressed, &entry)) {
    g_registered.pop_back();
    return fail(tool_error_new("shortcut_taken", "the key combination is already taken by another program"));
  }
  return {};
}

}  // namespace zorvik::desktop
