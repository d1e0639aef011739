#include "desktop/global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <list>

namespace zorvik::desktop {

namespace {

struct Registered {
  app::Shortcut shortcut;
  KeySym keysym = NoSymbol;
  unsigned modifiers = 0;  // X modifier mask
  KeyCode keycode = 0;
  bool pressed = false;
};

ShortcutHandler g_handler;
std::list<Registered> g_registered;
bool g_filter_installed = false;

std::string keysym_name(const std::string& code) {
  if (code == "Backslash") return "backslash";
  if (code == "Space") return "space";
  if (code == "Escape") return "Escape";
  if (code.starts_with("Key") && code.size() == 4) return std::string(1, static_cast<char>(code[3] + 32));
  if (code.starts_with("Digit") && code.size() == 6) return code.substr(5);
  return {};
}

unsigned modifier_mask(const app::Shortcut& s) {
  unsigned mask = 0;
  if (s.modifiers & app::kShift) mask |= ShiftMask;
  if (s.modifiers & app::kControl) mask |= ControlMask;
  if (s.modifiers & app::kAlt) mask |= Mod1Mask;
  if (s.modifiers & app::kSuper) mask |= Mod4Mask;
  return mask;
}

// The modifier that Num Lock sets, which must not keep a shortcut from working.
unsigned num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  if (map != nullptr && num_lock != 0) {
    for (int modifier = 0; modifier < 8; ++modifier)
      for (int i = 0; i < map->max_keypermod; ++i)
        if (map->modifiermap[modifier * map->max_keypermod + i] == num_lock) mask = 1u << modifier;
  }
  if (map != nullptr) XFreeModifiermap(map);
  return mask;
}

// The locks a grab covers besides the shortcut's own modifiers.
std::array<unsigned, 4> lock_variants(Display* display) {
  const unsigned num = num_lock_mask(display);
  return {0u, LockMask, num, LockMask | num};
}

// The key that types the keysym at its first level in the first group, as the toolkit reads the
// map now; 0 when none does.
KeyCode keycode_of(KeySym keysym) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  KeyCode found = 0;
  if (gdk_keymap_get_entries_for_keyval(keymap, static_cast<guint>(keysym), &keys, &count)) {
    for (gint i = 0; i < count && found == 0; ++i)
      if (keys[i].group == 0 && keys[i].level == 0) found = static_cast<KeyCode>(keys[i].keycode);
    if (found == 0 && count > 0) found = static_cast<KeyCode>(keys[0].keycode);
    g_free(keys);
  }
  return found;
}

// Grabs the key with its modifiers under every lock on the root window; false when another
// program holds it (nothing is left grabbed then).
bool grab(Display* display, KeyCode keycode, unsigned modifiers) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  const Window root = DefaultRootWindow(display);
  gdk_x11_display_error_trap_push(gdk_display);
  for (const unsigned locks : lock_variants(display))
    XGrabKey(display, keycode, modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
  if (gdk_x11_display_error_trap_pop(gdk_display) == 0) return true;
  gdk_x11_display_error_trap_push(gdk_display);
  for (const unsigned locks : lock_variants(display)) XUngrabKey(display, keycode, modifiers | locks, root);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return false;
}

void ungrab(Display* display, KeyCode keycode, unsigned modifiers) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (const unsigned locks : lock_variants(display))
    XUngrabKey(display, keycode, modifiers | locks, DefaultRootWindow(display));
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

// Another program (the desktop's typing among them) changed the keyboard map. A shortcut whose
// key kept its keycode keeps its grab untouched: letting go of it and taking it again would let
// a press in between reach the window in front. One whose key moved is grabbed on the new key
// before the old is let go.
void on_keys_changed(GdkKeymap*, gpointer) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  for (Registered& entry : g_registered) {
    const KeyCode now = keycode_of(entry.keysym);
    if (now == entry.keycode || now == 0) continue;
    if (!grab(display, now, entry.modifiers)) {
      std::fprintf(stderr, "[shortcut] the key of %s moved and its new key is taken by another program\n",
                   entry.shortcut.code.c_str());
      continue;
    }
    ungrab(display, entry.keycode, entry.modifiers);
    entry.keycode = now;
    entry.pressed = false;
  }
}

// The grab delivers the key's presses and releases on the root window.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  Display* display = event->xkey.display;
  const unsigned ignored = LockMask | num_lock_mask(display);
  for (auto& entry : g_registered) {
    if (entry.keycode != event->xkey.keycode) continue;
    if (event->type == KeyPress) {
      if ((event->xkey.state & ~ignored) != entry.modifiers) continue;
      if (entry.pressed) continue;  // a held key repeats its press
      entry.pressed = true;
      if (g_handler) g_handler(entry.shortcut, app::ShortcutState::pressed);
    } else if (entry.pressed) {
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
  const KeyCode keycode = keycode_of(keysym);
  if (keycode == 0) return fail(tool_error_invalid_args("the keyboard has no key " + shortcut.code));
  if (!g_filter_installed) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(xdisplay, True, &supported);
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
    g_signal_connect(gdk_keymap_get_for_display(display), "keys-changed", G_CALLBACK(on_keys_changed), nullptr);
    g_filter_installed = true;
  }
  const unsigned modifiers = modifier_mask(shortcut);
  for (const Registered& entry : g_registered) {
    if (entry.keycode == keycode && entry.modifiers == modifiers)
      return fail(tool_error_new("shortcut_taken", "the key combination is already taken by another program"));
  }
  if (!grab(xdisplay, keycode, modifiers))
    return fail(tool_error_new("shortcut_taken", "the key combination is already taken by another program"));
  g_registered.push_back(Registered{shortcut, keysym, modifiers, keycode, false});
  return {};
}

}  // namespace zorvik::desktop
