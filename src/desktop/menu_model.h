// Menus the pages make: a tree of items kept here and drawn as GTK widgets wherever it is shown
// (a window's menu bar, a pop-up, a tray icon's menu), drawn again when a page changes it. An
// activated item sends `zorvik:menu-item` {id} to the page of the window that made it, and to no
// other page. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/image_resource.h"
#include "desktop/window_resources.h"

namespace zorvik::desktop {

class WebShell;

enum class MenuKind { menu, submenu, item, check, icon, predefined };

class MenuNode final : public WindowResource, public std::enable_shared_from_this<MenuNode> {
 public:
  ~MenuNode() override;
  std::string_view kind_words() const override { return kind == MenuKind::menu ? "a menu" : "a menu item"; }
  bool holds_items() const { return kind == MenuKind::menu || kind == MenuKind::submenu; }

  MenuKind kind = MenuKind::item;
  std::string id;
  std::string owner;  // the label of the window whose page made it
  std::weak_ptr<WebShell> shell;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::shared_ptr<ImageResource> icon;
  std::string predefined;  // "Separator", "Copy", ... for a predefined item
  std::vector<std::shared_ptr<MenuNode>> items;
};

// The menu drawn as a pop-up or a tray icon's menu, with a reference the caller owns.
GtkWidget* render_menu_popup(const MenuNode& menu);
// The menu drawn as a window's menu bar (floating); its shortcuts go into `accelerators`.
GtkWidget* render_menu_bar(const MenuNode& menu, GtkAccelGroup* accelerators);

// Called with the menu now and after each change (to be drawn again), and with null once it is gone.
using MenuRedraw = std::function<void(const MenuNode* menu)>;
// Keeps `redraw` fed with the menu, drawn now and after each change, until `menu` ends or
// `stop_menu_view` is called with the same key.
void keep_menu_view(const std::string& key, const std::shared_ptr<MenuNode>& menu, MenuRedraw redraw);
void stop_menu_view(const std::string& key);
// Draws every shown menu again, after a change.
void redraw_menu_views();

// The key and modifiers of a shortcut text ("CmdOrCtrl+Shift+KeyC"); false when it does not parse.
bool menu_accelerator_key(std::string_view text, guint& key, GdkModifierType& mods);

}  // namespace zorvik::desktop
