// The pages' menu commands: menus and items made, filled and changed by the page, shown as the
// window's menu bar, as every window's, or as a pop-up.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "desktop/menu_model.h"
#include "desktop/resource_commands.h"
#include "desktop/web_shell.h"

namespace zorvik::desktop {

namespace {

// Parallel to kMenuKinds: the same index must mean the same kind in both. "Check" is at index 3,
// and so is MenuKind::check. A new kind needs an entry at the same place in each array.
constexpr std::array<std::string_view, 6> kMenuKindNames = {"Menu",  "Submenu", "MenuItem",
                                                            "Check", "Icon",    "Predefined"};
constexpr MenuKind kMenuKinds[] = {MenuKind::menu,  MenuKind::submenu, MenuKind::item,
                                   MenuKind::check, MenuKind::icon,    MenuKind::predefined};
// Parallel to kMenuPredefinedTexts, the captions shown by default. menu_create_default also picks
// entries by their number here, so reordering these arrays changes the Edit menu and its
// accelerators.
constexpr std::array<std::string_view, 7> kMenuPredefinedNames = {"Separator", "Copy", "Cut", "Paste",
                                                                  "SelectAll", "Undo", "Redo"};
constexpr std::string_view kMenuPredefinedTexts[] = {"", "Copy", "Cut", "Paste", "Select All", "Undo", "Redo"};

std::string_view menu_kind_name(MenuKind kind) {
  for (std::size_t i = 0; i < kMenuKindNames.size(); ++i)
    if (kMenuKinds[i] == kind) return kMenuKindNames[i];
  return "MenuItem";
}

// Shared by menu_new and menu_made_node, and incremented before use, so the first generated id is
// "menu-item-1". Ids given by a page are taken as they are and not compared with these, so an id
// need not be unique.
std::uint64_t menu_last_generated_id = 0;

// Lists the accepted words for an error message: {"Copy", "Cut"} becomes `Copy`, `Cut`, with the
// comma added only once the text is no longer empty.
std::string menu_words(std::span<const std::string_view> words) {
  std::string text;
  for (auto word : words) text += (text.empty() ? "`" : ", `") + std::string(word) + "`";
  return text;
}

// The calling window's rid of a node, given one if it has none (an item made by create_default).
ResourceId menu_rid_for(const CommandRequest& call, const std::shared_ptr<MenuNode>& node) {
  // Reusing the rid keeps repeated listings of the same menu from adding a new resource for the
  // same node each time.
  if (ResourceId rid = rid_of_window_resource(call.window_label, node.get())) return rid;
  return add_window_resource(call.window_label, node);
}

OrderedJson menu_entry(const CommandRequest& call, const std::shared_ptr<MenuNode>& node) {
  OrderedJson entry = resource_answer(menu_rid_for(call, node), node->id);
  entry["kind"] = std::string(menu_kind_name(node->kind));
  return entry;
}

// Resolves "rid" for the commands that work on a menu's items and refuses a node that cannot hold
// any, so callers may use `items` without checking the kind again.
std::expected<std::shared_ptr<MenuNode>, OrderedJson> menu_container(const CommandRequest& call) {
  auto node = ZORVIK_TRY(arg_resource<MenuNode>(call, "rid", "a menu"));
  if (!node->holds_items())
    return std::unexpected(foundation::invalid_arg_rejection(call, "rid", "a menu item holds no items"));
  return node;
}

// Compares nodes by address, starting with `menu` itself and then going down through its items.
// The recursion ends because menu_arg_items admits no item that would close a loop.
bool menu_contains(const MenuNode& menu, const MenuNode* target) {
  if (&menu == target) return true;
  return std::any_of(menu.items.begin(), menu.items.end(),
                     [&](const auto& child) { return menu_contains(*child, target); });
}

// One rid or a sequence of rids of this window's items; a menu inside itself is refused.
std::expected<std::vector<std::shared_ptr<MenuNode>>, OrderedJson> menu_arg_items(const CommandRequest& call,
                                                                                  const MenuNode& into) {
  auto value = ZORVIK_TRY(arg_present(call, "items"));
  // A single rid is wrapped into a list of one, so the loop handles both forms.
  const Json list = value.is_array() ? value : Json::array({value});
  std::vector<std::shared_ptr<MenuNode>> items;
  // All items are resolved before the caller touches its menu. One bad element therefore fails the
  // call and leaves the menu as it was.
  for (const auto& element : list) {
    auto item = ZORVIK_TRY(arg_resource_value<MenuNode>(call, "items", element, "a menu item"));
    if (item->kind == MenuKind::menu)
      return std::unexpected(
          foundation::invalid_arg_rejection(call, "items", "a menu goes into a window or a tray, not into a menu"));
    // `into` is the menu about to receive the items. If A holds B and the page appends A to B, the
    // search from A finds B and the call is refused; without this the recursive walks over the
    // menu would never end.
    if (menu_contains(*item, &into))
      return std::unexpected(foundation::invalid_arg_rejection(call, "items", "a menu cannot hold itself"));
    items.push_back(std::move(item));
  }
  return items;
}

// The node is built on the side and becomes a window resource only at the end, so a rejected
// argument leaves no half-made item behind. A generated id is used up even when a later argument
// is refused, so the numbers may have gaps.
CommandOutcome menu_new(const CommandRequest& call) {
  auto kind = ZORVIK_TRY(foundation::arg_string(call, "kind"));
  auto found = std::find(kMenuKindNames.begin(), kMenuKindNames.end(), kind);
  if (found == kMenuKindNames.end())
    return std::unexpected(foundation::invalid_arg_rejection(
        call, "kind", "unknown variant `" + kind + "`, expected one of " + menu_words(kMenuKindNames)));
  auto node = std::make_shared<MenuNode>();
  node->kind = kMenuKinds[found - kMenuKindNames.begin()];
  node->owner = std::string(call.window_label);
  // The node holds the shell weakly, so a menu that lives on does not keep the shell alive.
  if (WebShell* shell = shell_of(call)) node->shell = shell->weak_from_this();
  auto id = ZORVIK_TRY(foundation::arg_optional_string(call, "id"));
  node->id = id ? *id : "menu-item-" + std::to_string(++menu_last_generated_id);
  if (auto text = ZORVIK_TRY(foundation::arg_optional_string(call, "text"))) node->text = *text;
  if (auto enabled = ZORVIK_TRY(arg_optional_bool(call, "enabled"))) node->enabled = *enabled;
  if (auto checked = ZORVIK_TRY(arg_optional_bool(call, "checked"))) {
    // The argument's presence is what counts: even `checked: false` is refused on an item of
    // another kind.
    if (node->kind != MenuKind::check)
      return std::unexpected(foundation::invalid_arg_rejection(call, "checked", "only a check item is checked"));
    node->checked = *checked;
  }
  if (auto accelerator = ZORVIK_TRY(foundation::arg_optional_string(call, "accelerator"))) {
    guint key = 0;
    GdkModifierType mods{};
    // The parsed key and modifiers are dropped; the call only tests that the text is a shortcut.
    // The node keeps the text itself.
    if (!menu_accelerator_key(*accelerator, key, mods))
      return std::unexpected(foundation::invalid_arg_rejection(call, "accelerator", "not a shortcut: " + *accelerator));
    node->accelerator = *accelerator;
  }
  if (const Json* icon = arg_optional(call, "icon")) {
    if (node->kind != MenuKind::icon)
      return std::unexpected(foundation::invalid_arg_rejection(call, "icon", "only an icon item shows an icon"));
    node->icon = ZORVIK_TRY(arg_resource_value<ImageResource>(call, "icon", *icon, "an image"));
  }
  if (node->kind == MenuKind::predefined) {
    auto item = ZORVIK_TRY(foundation::arg_string(call, "item"));
    auto which = std::find(kMenuPredefinedNames.begin(), kMenuPredefinedNames.end(), item);
    if (which == kMenuPredefinedNames.end())
      return std::unexpected(foundation::invalid_arg_rejection(
          call, "item", "unknown variant `" + item + "`, expected one of " + menu_words(kMenuPredefinedNames)));
    node->predefined = item;
    // A missing or empty text gets the default caption, for example "Select All" for "SelectAll".
    // A separator's default is empty, so its text stays empty.
    if (node->text.empty()) node->text = std::string(kMenuPredefinedTexts[which - kMenuPredefinedNames.begin()]);
  }
  if (arg_optional(call, "items")) {
    if (!node->holds_items())
      return std::unexpected(foundation::invalid_arg_rejection(call, "items", "a menu item holds no items"));
    node->items = ZORVIK_TRY(menu_arg_items(call, *node));
  }
  const ResourceId rid = add_window_resource(call.window_label, node);
  return resource_answer(rid, node->id);
}

// Common body of append, prepend and insert. A fixed position (0 for prepend) wins; otherwise the
// position is the end, unless the command's name ends in "|insert", in which case the page must
// give it. For a menu of three items append uses 3, prepend 0, and insert accepts 0 to 3.
CommandOutcome menu_put(const CommandRequest& call, std::optional<std::size_t> fixed_position) {
  auto menu = ZORVIK_TRY(menu_container(call));
  auto items = ZORVIK_TRY(menu_arg_items(call, *menu));
  std::size_t position = fixed_position.value_or(menu->items.size());
  if (!fixed_position && call.name.ends_with("|insert")) {
    auto at = ZORVIK_TRY(arg_u32(call, "position"));
    // Equal to the size is allowed and means the end; anything beyond would put the iterator below
    // out of range.
    if (at > menu->items.size())
      return std::unexpected(foundation::invalid_arg_rejection(
          call, "position", fmt::format("{} is past the end of the menu's {} items", at, menu->items.size())));
    position = at;
  }
  // The new items stay in the order given: x and y put at position 1 of a, b give a, x, y, b. An
  // item already in the menu is not looked for, so it can appear more than once.
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
  redraw_menu_views();
  return OrderedJson(nullptr);
}

CommandOutcome menu_append(const CommandRequest& call) { return menu_put(call, std::nullopt); }
CommandOutcome menu_prepend(const CommandRequest& call) { return menu_put(call, 0); }
CommandOutcome menu_insert(const CommandRequest& call) { return menu_put(call, std::nullopt); }

CommandOutcome menu_remove(const CommandRequest& call) {
  auto menu = ZORVIK_TRY(menu_container(call));
  auto item = ZORVIK_TRY(arg_resource<MenuNode>(call, "item", "a menu item"));
  // Compares the node pointers, not ids or texts, and looks only at the menu's direct items. If
  // the item is there several times, only the first is removed.
  auto it = std::find(menu->items.begin(), menu->items.end(), item);
  if (it == menu->items.end())
    return std::unexpected(foundation::invalid_arg_rejection(call, "item", "the item is not in this menu"));
  menu->items.erase(it);
  redraw_menu_views();
  return OrderedJson(nullptr);
}

CommandOutcome menu_remove_at(const CommandRequest& call) {
  auto menu = ZORVIK_TRY(menu_container(call));
  auto position = ZORVIK_TRY(arg_u32(call, "position"));
  // A position past the end answers null instead of an error, unlike insert. This also covers an
  // empty menu.
  if (position >= menu->items.size()) return OrderedJson(nullptr);
  // This copy keeps the node alive after the erase, since the menu may have held the last
  // reference and the answer still needs the node.
  auto item = menu->items[position];
  menu->items.erase(menu->items.begin() + position);
  redraw_menu_views();
  return menu_entry(call, item);
}

// Listing can have a side effect: an item without a rid in the calling window gets one through
// menu_entry, so the page can act on it afterwards.
CommandOutcome menu_items(const CommandRequest& call) {
  auto menu = ZORVIK_TRY(menu_container(call));
  OrderedJson list = OrderedJson::array();
  for (const auto& item : menu->items) list.push_back(menu_entry(call, item));
  return list;
}

// Searches depth first: everything inside a child is searched before the child's next sibling, and
// the first match wins when ids repeat. The starting menu's own id is not tested.
std::shared_ptr<MenuNode> menu_find_id(const MenuNode& menu, std::string_view id) {
  for (const auto& child : menu.items) {
    if (child->id == id) return child;
    if (auto inner = menu_find_id(*child, id)) return inner;
  }
  return nullptr;
}

CommandOutcome menu_get(const CommandRequest& call) {
  auto menu = ZORVIK_TRY(menu_container(call));
  auto id = ZORVIK_TRY(foundation::arg_string(call, "id"));
  auto found = menu_find_id(*menu, id);
  if (!found) return OrderedJson(nullptr);
  return menu_entry(call, found);
}

CommandOutcome menu_text(const CommandRequest& call) {
  auto node = ZORVIK_TRY(arg_resource<MenuNode>(call, "rid", "a menu item"));
  return OrderedJson(node->text);
}

CommandOutcome menu_set_text(const CommandRequest& call) {
  auto node = ZORVIK_TRY(arg_resource<MenuNode>(call, "rid", "a menu item"));
  // The argument is read in full before the assignment, so a missing or wrong text leaves the old
  // one in place. The redraw follows the change so that it sees the new state.
  node->text = ZORVIK_TRY(foundation::arg_string(call, "text"));
  redraw_menu_views();
  return OrderedJson(nullptr);
}

CommandOutcome menu_is_enabled(const CommandRequest& call) {
  auto node = ZORVIK_TRY(arg_resource<MenuNode>(call, "rid", "a menu item"));
  return OrderedJson(node->enabled);
}

CommandOutcome menu_set_enabled(const CommandRequest& call) {
  auto node = ZORVIK_TRY(arg_resource<MenuNode>(call, "rid", "a menu item"));
  node->enabled = ZORVIK_TRY(foundation::arg_bool(call, "enabled"));
  redraw_menu_views();
  return OrderedJson(nullptr);
}

// Resolves "rid" and also insists on one kind. `words` describes the wanted kind with its article
// and is used in both refusals, for example "the item is a Submenu, not a check item".
std::expected<std::shared_ptr<MenuNode>, OrderedJson> menu_of_kind(const CommandRequest& call, MenuKind kind,
                                                                   std::string_view words) {
  auto node = ZORVIK_TRY(arg_resource<MenuNode>(call, "rid", words));
  if (node->kind != kind)
    return std::unexpected(foundation::invalid_arg_rejection(
        call, "rid", fmt::format("the item is a {}, not {}", menu_kind_name(node->kind), words)));
  return node;
}

CommandOutcome menu_is_checked(const CommandRequest& call) {
  auto node = ZORVIK_TRY(menu_of_kind(call, MenuKind::check, "a check item"));
  return OrderedJson(node->checked);
}

CommandOutcome menu_set_checked(const CommandRequest& call) {
  auto node = ZORVIK_TRY(menu_of_kind(call, MenuKind::check, "a check item"));
  node->checked = ZORVIK_TRY(foundation::arg_bool(call, "checked"));
  redraw_menu_views();
  return OrderedJson(nullptr);
}

// Leaving out "icon" clears the current one: the pointer then stays null and is stored as such.
CommandOutcome menu_set_icon(const CommandRequest& call) {
  auto node = ZORVIK_TRY(menu_of_kind(call, MenuKind::icon, "an icon item"));
  std::shared_ptr<ImageResource> icon;
  if (const Json* value = arg_optional(call, "icon"))
    icon = ZORVIK_TRY(arg_resource_value<ImageResource>(call, "icon", *value, "an image"));
  node->icon = std::move(icon);
  redraw_menu_views();
  return OrderedJson(nullptr);
}

// Leaving out the accelerator removes it. A given one is tested before the assignment, so a bad
// text keeps the old shortcut.
CommandOutcome menu_set_accelerator(const CommandRequest& call) {
  auto node = ZORVIK_TRY(arg_resource<MenuNode>(call, "rid", "a menu item"));
  auto accelerator = ZORVIK_TRY(foundation::arg_optional_string(call, "accelerator"));
  if (accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    if (!menu_accelerator_key(*accelerator, key, mods))
      return std::unexpected(foundation::invalid_arg_rejection(call, "accelerator", "not a shortcut: " + *accelerator));
  }
  node->accelerator = accelerator;
  redraw_menu_views();
  return OrderedJson(nullptr);
}

// The window a call names in `window`, else the calling window.
std::expected<std::pair<WebShell*, std::string>, OrderedJson> menu_target_window(const CommandRequest& call) {
  std::string label(call.window_label);
  if (auto named = ZORVIK_TRY(foundation::arg_optional_string(call, "window"))) label = *named;
  WebShell* shell = shell_of(call);
  // Checking the widget here lets callers use the returned shell and label without testing for a
  // missing window.
  if (!shell || !shell->window_widget(label)) return std::unexpected(OrderedJson("window not found: " + label));
  return std::pair{shell, label};
}

// Names under which GTK objects carry data. The bar and the accelerator group are stored on the
// window; the box key is set on the box itself and only marks it as ours.
constexpr const char* kMenuBarKey = "zorvik-menu-bar";
constexpr const char* kMenuBoxKey = "zorvik-menu-box";
constexpr const char* kMenuAccelKey = "zorvik-menu-accelerators";

// Puts the bar above the page, the page in a box with it the first time; null takes it away.
void menu_show_bar(std::weak_ptr<WebShell> weak, const std::string& label, const MenuNode* menu) {
  auto shell = weak.lock();
  GtkWindow* window = shell ? shell->window_widget(label) : nullptr;
  if (!window) return;
  // The old bar goes first in every case, so showing a menu again replaces the bar rather than
  // stacking a second one. The key is cleared afterwards so that it does not point to a destroyed
  // widget.
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kMenuBarKey))) gtk_widget_destroy(old);
  g_object_set_data(G_OBJECT(window), kMenuBarKey, nullptr);
  if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), kMenuAccelKey))) {
    // The group is detached from the window before its data is cleared, because clearing runs the
    // g_object_unref registered with it below.
    gtk_window_remove_accel_group(window, old);
    g_object_set_data(G_OBJECT(window), kMenuAccelKey, nullptr);
  }
  // Taking the bar away leaves the box around the page. The next bar finds it by its mark and
  // reuses it, so the page is moved only once.
  if (!menu) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  GtkWidget* box = child && g_object_get_data(G_OBJECT(child), kMenuBoxKey) ? child : nullptr;
  if (!box) {
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_set_data(G_OBJECT(box), kMenuBoxKey, box);
    if (child) {
      // Removing the child drops the window's reference to it, which may be the last. The extra
      // reference keeps the page alive until the box holds its own.
      g_object_ref(child);
      gtk_container_remove(GTK_CONTAINER(window), child);
      gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
      g_object_unref(child);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
  }
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accelerators);
  // Hands the reference from gtk_accel_group_new to the window's data, which releases it when the
  // entry is cleared or the window is finalized.
  g_object_set_data_full(G_OBJECT(window), kMenuAccelKey, accelerators, g_object_unref);
  GtkWidget* bar = render_menu_bar(*menu, accelerators);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  // Stored without a reference, as the box owns the bar.
  g_object_set_data(G_OBJECT(window), kMenuBarKey, bar);
}

// The callback holds the shell weakly and copies the label, so one that runs after the shell or
// window is gone finds no widget and does nothing. Both the window and the application command use
// the same key, such as "window:main", for a given window.
void menu_keep_bar(WebShell& shell, const std::string& label, const std::shared_ptr<MenuNode>& menu) {
  keep_menu_view("window:" + label, menu,
                 [weak = shell.weak_from_this(), label](const MenuNode* shown) { menu_show_bar(weak, label, shown); });
}

CommandOutcome menu_set_as_window_menu(const CommandRequest& call) {
  auto menu = ZORVIK_TRY(menu_of_kind(call, MenuKind::menu, "a menu"));
  auto [shell, label] = ZORVIK_TRY(menu_target_window(call));
  menu_keep_bar(*shell, label, menu);
  return OrderedJson(nullptr);
}

CommandOutcome menu_set_as_app_menu(const CommandRequest& call) {
  auto menu = ZORVIK_TRY(menu_of_kind(call, MenuKind::menu, "a menu"));
  WebShell* shell = shell_of(call);
  if (!shell) return std::unexpected(command_refusal(call, "no window is open"));
  // Goes through the windows that exist at the time of the call, each with a view of its own on
  // the same shared menu.
  for (const auto& label : shell->window_labels()) menu_keep_bar(*shell, label, menu);
  return OrderedJson(nullptr);
}

void menu_popup_done(GtkMenuShell* menu, gpointer) {
  // The activation comes after the menu closes: let it run first.
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        // This must be the last use of the pointer, since the widget may be freed here. Returning
        // G_SOURCE_REMOVE makes the idle callback run only once.
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      menu);
}

// Shows the menu and answers at once, without waiting for a choice. The position is in the
// window's coordinates: the one in "at" if given, else the pointer's, else the top left corner
// when there is no pointer device.
CommandOutcome menu_popup(const CommandRequest& call) {
  auto menu = ZORVIK_TRY(menu_container(call));
  auto [shell, label] = ZORVIK_TRY(menu_target_window(call));
  GtkWindow* window = shell->window_widget(label);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that was never realized has no GdkWindow, and an unmapped one is not on screen, so
  // there is nothing to place the menu against.
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window)))
    return std::unexpected(command_refusal(call, "the window " + label + " is not shown"));
  GdkRectangle at{0, 0, 1, 1};
  if (const Json* position = arg_optional(call, "at")) {
    if (!position->is_object() || !position->contains("x") || !position->contains("y") ||
        !(*position)["x"].is_number() || !(*position)["y"].is_number())
      return std::unexpected(arg_wrong_type(call, "at", *position, "a position {x, y}"));
    // Fractions are cut off, so 12.9 becomes 12. The checks above make sure that both members
    // exist and are numbers before they are read.
    at.x = static_cast<int>((*position)["x"].get<double>());
    at.y = static_cast<int>((*position)["y"].get<double>());
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
  }
  GtkWidget* popup = render_menu_popup(*menu);
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window), nullptr);
  // Connected before the menu is shown, so that its closing cannot be missed.
  g_signal_connect(popup, "deactivate", G_CALLBACK(menu_popup_done), nullptr);
  // Both anchors are the north-west corner, so the menu's top left corner is aimed at the
  // one-pixel rectangle.
  gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return OrderedJson(nullptr);
}

// Makes a node with a generated id but does not register it as a resource. The caller registers
// the node it hands out; the others get a rid from menu_rid_for when the page first lists or looks
// them up.
std::shared_ptr<MenuNode> menu_made_node(const CommandRequest& call, MenuKind kind, std::string text,
                                         std::string predefined = {}) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->owner = std::string(call.window_label);
  if (WebShell* shell = shell_of(call)) node->shell = shell->weak_from_this();
  node->id = "menu-item-" + std::to_string(++menu_last_generated_id);
  node->text = std::move(text);
  node->predefined = std::move(predefined);
  return node;
}

// A menu bar with the usual Edit menu, whose items act on the page's own editing.
CommandOutcome menu_create_default(const CommandRequest& call) {
  auto menu = menu_made_node(call, MenuKind::menu, "");
  auto edit = menu_made_node(call, MenuKind::submenu, "Edit");
  // Indexes into the predefined arrays, in display order: Undo, Redo, Separator, Cut, Copy, Paste,
  // Select All. The separator, index 0, is the one that gets no accelerator below.
  for (std::size_t i : {5, 6, 0, 2, 1, 3, 4}) {
    auto item = menu_made_node(call, MenuKind::predefined, std::string(kMenuPredefinedTexts[i]),
                               std::string(kMenuPredefinedNames[i]));
    if (i == 1) item->accelerator = "CmdOrCtrl+C";
    if (i == 2) item->accelerator = "CmdOrCtrl+X";
    if (i == 3) item->accelerator = "CmdOrCtrl+V";
    if (i == 4) item->accelerator = "CmdOrCtrl+A";
    if (i == 5) item->accelerator = "CmdOrCtrl+Z";
    if (i == 6) item->accelerator = "CmdOrCtrl+Shift+Z";
    edit->items.push_back(std::move(item));
  }
  menu->items.push_back(std::move(edit));
  // Only the bar gets a rid here. The Edit submenu and its items are kept alive by the bar's item
  // list.
  const ResourceId rid = add_window_resource(call.window_label, menu);
  return resource_answer(rid, menu->id);
}

// Keeps these command names known, so a page that calls them gets a refusal giving the reason.
CommandOutcome menu_unsupported(const CommandRequest& call) {
  return std::unexpected(command_refusal(call, "unsupported on this platform"));
}

// menu_put reads the end of the command name, so the "insert" row depends on its exact spelling:
// under another name it would ignore "position" and append.
constexpr ResourceCommandRow kMenuCommandRows[] = {
    {"plugin:menu|new", menu_new},
    {"plugin:menu|append", menu_append},
    {"plugin:menu|prepend", menu_prepend},
    {"plugin:menu|insert", menu_insert},
    {"plugin:menu|remove", menu_remove},
    {"plugin:menu|remove_at", menu_remove_at},
    {"plugin:menu|items", menu_items},
    {"plugin:menu|get", menu_get},
    {"plugin:menu|text", menu_text},
    {"plugin:menu|set_text", menu_set_text},
    {"plugin:menu|is_enabled", menu_is_enabled},
    {"plugin:menu|set_enabled", menu_set_enabled},
    {"plugin:menu|is_checked", menu_is_checked},
    {"plugin:menu|set_checked", menu_set_checked},
    {"plugin:menu|set_icon", menu_set_icon},
    {"plugin:menu|set_accelerator", menu_set_accelerator},
    {"plugin:menu|popup", menu_popup},
    {"plugin:menu|set_as_window_menu", menu_set_as_window_menu},
    {"plugin:menu|set_as_app_menu", menu_set_as_app_menu},
    {"plugin:menu|create_default", menu_create_default},
    {"plugin:menu|set_as_help_menu_for_nsapp", menu_unsupported},
    {"plugin:menu|set_as_windows_menu_for_nsapp", menu_unsupported},
};

}  // namespace

std::span<const ResourceCommandRow> menu_command_rows() { return kMenuCommandRows; }

}  // namespace zorvik::desktop
