/*
 * Draws trees of MenuNode as GTK widgets and keeps a keyed table of redraw callbacks, each beside
 * a weak reference to its menu. keep_menu_view draws once and stores the callback, and
 * redraw_menu_views calls the stored ones whose menus still live. A callback leaves the table by
 * replacement, by stop_menu_view or by the idle prune, and is then called with null. Drawing goes
 * down the tree through menu_fill and menu_render_item, which call each other. An activated widget
 * comes back through menu_on_activate, which sends a page event or runs a WebKit editing command.
 */
#include "desktop/menu_model.h"

#include <map>

#include "app/app_windows.h"
#include "base/json.h"
#include "desktop/web_shell.h"

namespace zorvik::desktop {

namespace {

// The reference is weak so that the table does not keep a menu alive: the prune depends on seeing
// it expire.
struct MenuView {
  std::weak_ptr<MenuNode> menu;
  MenuRedraw redraw;
};

std::map<std::string, MenuView>& menu_views() {
  static std::map<std::string, MenuView> views;
  return views;
}

// True from the first node's destruction until the idle call runs, so a menu ending with its 20
// items queues one prune, not 21.
bool menu_prune_queued = false;

// Views whose menu has ended are told so, once the ending is over (a menu ends inside the
// table's own changes).
gboolean menu_prune_views(gpointer) {
  // Cleared before the callbacks run: one of them may end further nodes, and their destructors
  // must be able to queue another pass.
  menu_prune_queued = false;
  auto& views = menu_views();
  for (auto it = views.begin(); it != views.end();) {
    if (it->second.menu.expired()) {
      // The callback is moved out and its entry erased before the call, so it runs without its own
      // entry in the table. `it` already stands on the next entry, which the callback must leave
      // in place.
      auto redraw = std::move(it->second.redraw);
      it = views.erase(it);
      redraw(nullptr);
    } else {
      ++it;
    }
  }
  return G_SOURCE_REMOVE;
}

const foundation::ShellEvent kMenuItemEvent{"zorvik:menu-item"};

// The item's event goes to its own page only: another window's page never learns of it.
void menu_send_item_event(const MenuNode& node) {
  auto shell = node.shell.lock();
  if (!shell) return;
  Json payload = Json::object();
  payload["id"] = node.id;
  (void)shell->emit_to(node.owner, kMenuItemEvent, json_text(payload));
}

const char* menu_editing_command(std::string_view predefined) {
  if (predefined == "Copy") return WEBKIT_EDITING_COMMAND_COPY;
  if (predefined == "Cut") return WEBKIT_EDITING_COMMAND_CUT;
  if (predefined == "Paste") return WEBKIT_EDITING_COMMAND_PASTE;
  if (predefined == "SelectAll") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  if (predefined == "Undo") return WEBKIT_EDITING_COMMAND_UNDO;
  if (predefined == "Redo") return WEBKIT_EDITING_COMMAND_REDO;
  return nullptr;
}

// Handler data for one widget. The weak reference lets a widget outlast its node: activating it
// then does nothing.
struct MenuActivation {
  std::weak_ptr<MenuNode> node;
};

// GLib calls this when the handler's closure goes away, with the widget at the latest, which frees
// the allocation made in menu_render_item.
void menu_free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

void menu_on_activate(GtkMenuItem* widget, gpointer data) {
  auto node = static_cast<MenuActivation*>(data)->node.lock();
  if (!node) return;
  // GTK flips the check mark before this handler runs, so the value read is the new one. Storing
  // it makes the next redraw show the same mark.
  if (node->kind == MenuKind::check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
  if (node->kind == MenuKind::predefined) {
    auto shell = node->shell.lock();
    WebKitWebView* view = shell ? shell->window_view(node->owner) : nullptr;
    if (const char* command = menu_editing_command(node->predefined); view && command)
      webkit_web_view_execute_editing_command(view, command);
    // Predefined items stop here even when no view or command was found: their page gets no event.
    return;
  }
  menu_send_item_event(*node);
}

GdkModifierType menu_modifiers(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & app::kShift) mask |= GDK_SHIFT_MASK;
  if (modifiers & app::kControl) mask |= GDK_CONTROL_MASK;
  if (modifiers & app::kAlt) mask |= GDK_MOD1_MASK;
  if (modifiers & app::kSuper) mask |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(mask);
}

// The label only shows the shortcut; the accelerator group makes it work. With a null group, as
// for pop-ups, the shortcut is shown but not bound. Text that does not parse leaves the item
// without one.
void menu_add_accelerator(GtkWidget* item, GtkWidget* label, const MenuNode& node, GtkAccelGroup* accelerators) {
  if (!node.accelerator) return;
  guint key = 0;
  GdkModifierType mods{};
  if (!menu_accelerator_key(*node.accelerator, key, mods)) return;
  if (label && GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  if (accelerators) gtk_widget_add_accelerator(item, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
}

GtkWidget* menu_icon_widget(const ImageResource& icon) {
  const auto& image = icon.image();
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the image's lifetime. Rows are
  // packed RGBA, four bytes a pixel: a 32 pixel wide icon has a row stride of 128.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  GtkWidget* widget = gtk_image_new_from_pixbuf(scaled);
  g_object_unref(scaled);
  return widget;
}

void menu_fill(GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accelerators);

GtkWidget* menu_render_item(const std::shared_ptr<MenuNode>& node, GtkAccelGroup* accelerators) {
  GtkWidget* item = nullptr;
  GtkWidget* label = nullptr;
  switch (node->kind) {
    case MenuKind::menu:
    case MenuKind::submenu: {
      item = gtk_menu_item_new_with_label(node->text.c_str());
      GtkWidget* submenu = gtk_menu_new();
      menu_fill(GTK_MENU_SHELL(submenu), *node, accelerators);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      gtk_widget_set_sensitive(item, node->enabled);
      // Returns before the handler is connected, so opening a submenu sends no event; its
      // accelerator text is not used either.
      return item;
    }
    case MenuKind::predefined:
      if (node->predefined == "Separator") return gtk_separator_menu_item_new();
      item = gtk_menu_item_new_with_label(node->text.c_str());
      break;
    case MenuKind::check:
      item = gtk_check_menu_item_new_with_label(node->text.c_str());
      // Set before the handler is connected: setting it activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    case MenuKind::icon: {
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (node->icon) gtk_box_pack_start(GTK_BOX(box), menu_icon_widget(*node->icon), FALSE, FALSE, 0);
      label = gtk_accel_label_new(node->text.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
      // This item's child is the box, so the label is built by hand and tied to the item, whose
      // accelerators it then displays. Setting `label` here also keeps the lookup after the switch
      // from taking the box for it.
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      break;
    }
    case MenuKind::item:
      item = gtk_menu_item_new_with_label(node->text.c_str());
      break;
  }
  if (!label) label = gtk_bin_get_child(GTK_BIN(item));
  gtk_widget_set_sensitive(item, node->enabled);
  menu_add_accelerator(item, label, *node, accelerators);
  g_signal_connect_data(item, "activate", G_CALLBACK(menu_on_activate), new MenuActivation{node}, menu_free_activation,
                        GConnectFlags(0));
  return item;
}

// Appends in list order, and the shell takes over each new item's floating reference. The tree
// must hold no cycle, since submenus come back here.
void menu_fill(GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accelerators) {
  for (const auto& child : menu.items) gtk_menu_shell_append(shell, menu_render_item(child, accelerators));
}

}  // namespace

bool menu_accelerator_key(std::string_view text, guint& key, GdkModifierType& mods) {
  auto shortcut = app::parse_shortcut(text);
  if (!shortcut) return false;
  const std::string& key_name = shortcut->code;
  // The length check admits exactly one letter after "Key". It is lowered, so "KeyC" gives the
  // keyval of 'c', and Shift is carried in the modifiers alone. "Digit5" gives '5' below, and
  // names without a case of their own, such as "F5", are looked up as GDK key names.
  if (key_name.size() == 4 && key_name.starts_with("Key"))
    key = gdk_unicode_to_keyval(static_cast<guint32>(key_name[3] - 'A' + 'a'));
  else if (key_name.size() == 6 && key_name.starts_with("Digit"))
    key = gdk_unicode_to_keyval(static_cast<guint32>(key_name[5]));
  else if (key_name == "Backslash")
    key = GDK_KEY_backslash;
  else if (key_name == "Space")
    key = GDK_KEY_space;
  else
    key = gdk_keyval_from_name(key_name.c_str());
  // On this failure `key` has been overwritten but `mods` has not; callers use neither after
  // false.
  if (key == 0 || key == GDK_KEY_VoidSymbol) return false;
  mods = menu_modifiers(shortcut->modifiers);
  return true;
}

// Runs for items as well as whole menus. The table is only touched later, from the idle call,
// because this may run in the middle of a change to it.
MenuNode::~MenuNode() {
  if (menu_prune_queued) return;
  menu_prune_queued = true;
  g_idle_add(menu_prune_views, nullptr);
}

GtkWidget* render_menu_popup(const MenuNode& menu) {
  GtkWidget* widget = gtk_menu_new();
  // Turns the floating reference into a real one, which the caller must release.
  g_object_ref_sink(widget);
  menu_fill(GTK_MENU_SHELL(widget), menu, nullptr);
  gtk_widget_show_all(widget);
  return widget;
}

GtkWidget* render_menu_bar(const MenuNode& menu, GtkAccelGroup* accelerators) {
  GtkWidget* bar = gtk_menu_bar_new();
  menu_fill(GTK_MENU_SHELL(bar), menu, accelerators);
  gtk_widget_show_all(bar);
  return bar;
}

void keep_menu_view(const std::string& key, const std::shared_ptr<MenuNode>& menu, MenuRedraw redraw) {
  auto& views = menu_views();
  // The old view is told it is over before the new one draws, so the two do not overlap under one
  // key.
  if (auto old = views.find(key); old != views.end()) {
    auto previous = std::move(old->second.redraw);
    views.erase(old);
    previous(nullptr);
  }
  // Drawn before it is stored, so a redraw of all views started from inside this call does not
  // reach it a second time.
  redraw(menu.get());
  views[key] = MenuView{menu, std::move(redraw)};
}

void stop_menu_view(const std::string& key) {
  auto& views = menu_views();
  auto it = views.find(key);
  // An unknown or already stopped key is ignored, so stopping twice does no harm.
  if (it == views.end()) return;
  auto redraw = std::move(it->second.redraw);
  views.erase(it);
  redraw(nullptr);
}

void redraw_menu_views() {
  // A redraw may replace views: go over a copy.
  std::vector<std::pair<std::shared_ptr<MenuNode>, MenuRedraw>> live;
  // The strong references keep these menus alive until the loop below ends, whatever a redraw
  // releases. Expired ones are skipped and left to the prune.
  for (auto& [key, view] : menu_views())
    if (auto menu = view.menu.lock()) live.emplace_back(std::move(menu), view.redraw);
  for (auto& [menu, redraw] : live) redraw(menu.get());
}

}  // namespace zorvik::desktop
