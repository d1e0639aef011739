// The pages' tray commands: the application's icon and icons pages make, in one registry by
// id. A page's icon lasts as long as the rid it was made with; the application's own icon is
// taken away only by `remove_by_id`.
#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "desktop/image_resource.h"
#include "desktop/menu_model.h"
#include "desktop/resource_commands.h"
#include "desktop/tray.h"
#include "platform/owner_only_files.h"

namespace zorvik::desktop {

namespace {

// One registered icon. Calls go through `tray` whoever owns it; `owned` decides whether erasing
// the entry also destroys the icon.
struct TrayEntry {
  Tray* tray = nullptr;
  std::unique_ptr<Tray> owned;  // none for the application's own icon
  // Differs for every registration, so a handle can tell the icon it was made for from a later one
  // that took the same id.
  std::uint64_t serial = 0;
};

// A function-local static is built on first use, so `register_tray` can run at any point of
// start-up. There is no lock, which holds only while callers stay on the main thread, as `Tray`
// demands.
std::map<std::string, TrayEntry, std::less<>>& tray_registry() {
  static std::map<std::string, TrayEntry, std::less<>> registry;
  return registry;
}

// Raised before use by both `register_tray` and `tray_new`: the first icon gets 1, and 0 stays the
// mark of an entry not yet filled in.
std::uint64_t tray_last_serial = 0;
std::uint64_t tray_last_generated_id = 0;

// Does nothing for an unknown id, so a second removal is harmless. The order matters: the icon is
// withdrawn while its pointer is still good, because erasing the entry destroys an icon that a
// page made.
void tray_remove(const std::string& id) {
  auto& registry = tray_registry();
  auto it = registry.find(id);
  if (it == registry.end()) return;
  stop_menu_view("tray:" + id);
  it->second.tray->withdraw();
  registry.erase(it);
}

// A page's hold on an icon; the hold that made it takes it away when it ends.
class TrayHandle final : public WindowResource {
 public:
  // `owns` is true only for the handle `tray_new` gives out; handles from `tray_get_by_id` merely
  // refer to the icon.
  TrayHandle(std::string id, std::uint64_t serial, bool owns) : id_(std::move(id)), serial_(serial), owns_(owns) {}
  ~TrayHandle() override {
    if (!owns_) return;
    // The id alone is not enough here. If icon "a" with serial 3 was removed and "a" was made
    // again with serial 4, the old handle's end must leave the new icon in place.
    auto& registry = tray_registry();
    if (auto it = registry.find(id_); it != registry.end() && it->second.serial == serial_) tray_remove(id_);
  }
  std::string_view kind_words() const override { return "a tray icon"; }
  const std::string& id() const { return id_; }
  std::uint64_t serial() const { return serial_; }

 private:
  std::string id_;
  std::uint64_t serial_;
  bool owns_;
};

// The icon a call is about, resolved for that one call. The pointer is borrowed from the registry
// and must not be kept, since the icon may be removed later.
struct TrayTarget {
  std::string id;
  Tray* tray;
};

// Turns the call's `rid` into a live icon. A handle can outlast its icon, so the registry is asked
// again on every call, and a missing id or a different serial is rejected as removed.
std::expected<TrayTarget, OrderedJson> tray_target(const CommandRequest& call) {
  auto handle = ZORVIK_TRY(arg_resource<TrayHandle>(call, "rid", "a tray icon"));
  auto& registry = tray_registry();
  auto it = registry.find(handle->id());
  if (it == registry.end() || it->second.serial != handle->serial())
    return std::unexpected(
        foundation::invalid_arg_rejection(call, "rid", "the tray icon " + handle->id() + " was removed"));
  return TrayTarget{handle->id(), it->second.tray};
}

// The id must be registered already, as `at` throws otherwise. The handle is filed under the
// calling window's label, the label by which the web shell drops resources when a page starts
// loading or its window is destroyed.
OrderedJson tray_handle_answer(const CommandRequest& call, const std::string& id, bool owns) {
  const auto serial = tray_registry().at(id).serial;
  return resource_answer(add_window_resource(call.window_label, std::make_shared<TrayHandle>(id, serial, owns)), id);
}

// The folder a page names for the icon files: an existing folder named by its real path,
// owned by this user, that nobody else can write to; opened here, and written only through the
// descriptor, never by name again.
std::expected<platform::FileHandle, std::string> tray_private_folder(const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path path(text);
  if (!path.is_absolute()) return std::unexpected("the folder must be given by an absolute path");
  std::error_code error;
  // Resolves every link and fails if the folder does not exist; the result is compared below with
  // the path as the page wrote it.
  const fs::path real = fs::canonical(path, error);
  if (error) return std::unexpected("the folder cannot be used: " + error.message());
  fs::path named = path.lexically_normal();
  // A trailing slash survives normalisation as an empty file name: "/home/u/icons/" becomes
  // "/home/u/icons" here and can equal the canonical form. The root "/" has no relative part and
  // is left as it is.
  if (named.has_relative_path() && !named.has_filename()) named = named.parent_path();
  if (real != named) return std::unexpected("the folder must be named by its real path, through no link");
  auto folder = platform::open_directory(real);
  if (!folder) return std::unexpected("the folder cannot be opened: " + folder.error().message());
  // Owner and mode are read from the open descriptor, not from the name, so they describe the very
  // folder that icon files will go to even if the name is pointed elsewhere meanwhile.
  auto facts = platform::describe(*folder);
  if (!facts) return std::unexpected("the folder cannot be examined: " + facts.error().message());
  if (facts->kind != platform::DescriptorFacts::Kind::directory) return std::unexpected("not a folder");
  // 022 covers the write bits of group and others: mode 0755 gives 0 and passes, 0775 gives 020
  // and is refused. An extended ACL is refused outright, because it can grant access beyond what
  // these bits show.
  if (facts->owner != platform::effective_user() || (facts->permission_bits & 022) != 0 || facts->extended_acl)
    return std::unexpected("the folder must belong to this user and be writable by nobody else");
  return std::move(*folder);
}

// A wrong or unknown image resource is rejected as a bad argument, while a failed encoding is
// answered as a refusal of the command.
std::expected<std::string, OrderedJson> tray_icon_png(const CommandRequest& call, const Json& icon) {
  auto image = ZORVIK_TRY(arg_resource_value<ImageResource>(call, "icon", icon, "an image"));
  auto png = platform::encode_png(image->image());
  if (!png) return std::unexpected(command_refusal(call, png.error()));
  return std::move(*png);
}

// Returns a reference the caller must release with `g_bytes_unref`, or null when the resource is
// not compiled in.
GBytes* tray_default_png() {
  return g_resources_lookup_data("/zorvik/shell/tray.png", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

// Shared by `tray_new` and `tray_set_menu`; a null `value` takes the page's menu off. The "tray:"
// key must be spelled the same here and in `tray_remove`, or a removed icon's menu view would be
// left running.
std::expected<void, OrderedJson> tray_apply_menu(const CommandRequest& call, const TrayTarget& target,
                                                 const Json* value) {
  if (!value) {
    stop_menu_view("tray:" + target.id);
    target.tray->set_menu(nullptr);
    return {};
  }
  auto menu = ZORVIK_TRY(arg_resource_value<MenuNode>(call, "menu", *value, "a menu"));
  // A `MenuNode` may also be a single item, which cannot serve as an icon's menu.
  if (!menu->holds_items())
    return std::unexpected(foundation::invalid_arg_rejection(call, "menu", "a menu item is not a menu"));
  // The callback captures the id and not the icon's pointer: it can be called again later, and the
  // lookup then finds nothing if the icon has gone.
  keep_menu_view("tray:" + target.id, menu, [id = target.id](const MenuNode* shown) {
    auto& registry = tray_registry();
    auto it = registry.find(id);
    if (it == registry.end()) return;
    if (!shown) return it->second.tray->set_menu(nullptr);
    GtkWidget* drawn = render_menu_popup(*shown);
    it->second.tray->set_menu(drawn);
    // Drops the reference this callback held on the drawn menu, so the icon has to hold its own.
    g_object_unref(drawn);
  });
  return {};
}

// Rejections name the argument "path"; `tray_new` makes the same check itself because its argument
// is "tempDirPath".
std::expected<void, OrderedJson> tray_apply_folder(const CommandRequest& call, const TrayTarget& target,
                                                   const std::string& path) {
  auto folder = tray_private_folder(path);
  if (!folder) return std::unexpected(foundation::invalid_arg_rejection(call, "path", folder.error()));
  target.tray->set_icon_folder(std::move(*folder), std::filesystem::canonical(path));
  return {};
}

// An absent or true option is accepted with a null answer, as that is what happens anyway; only an
// explicit false is refused.
CommandOutcome tray_left_click(const CommandRequest& call, std::string_view key) {
  auto on_left = ZORVIK_TRY(arg_optional_bool(call, key));
  if (on_left && !*on_left)
    return std::unexpected(command_refusal(call, "the menu always opens on a left click on this platform"));
  return OrderedJson(nullptr);
}

// Arguments are read and the folder opened before anything is built, so most bad calls leave
// nothing to undo. Only then is the icon built, registered and given its settings.
CommandOutcome tray_new(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_optional_string(call, "id"));
  // Without an id the first icon is "tray-1", the next "tray-2". The number is spent even if the
  // call fails further down.
  const std::string name = id ? *id : "tray-" + std::to_string(++tray_last_generated_id);
  if (name.empty()) return std::unexpected(foundation::invalid_arg_rejection(call, "id", "the id is empty"));
  if (tray_registry().contains(name))
    return std::unexpected(foundation::invalid_arg_rejection(call, "id", "a tray icon with id " + name + " exists"));
  ZORVIK_TRY(tray_left_click(call, "menuOnLeftClick"));
  auto tooltip = ZORVIK_TRY(foundation::arg_optional_string(call, "tooltip"));
  auto title = ZORVIK_TRY(foundation::arg_optional_string(call, "title"));
  auto folder_path = ZORVIK_TRY(foundation::arg_optional_string(call, "tempDirPath"));
  // Checked for its type only; the value has no effect here.
  ZORVIK_TRY(arg_optional_bool(call, "iconAsTemplate"));
  std::optional<platform::FileHandle> folder;
  if (folder_path) {
    auto opened = tray_private_folder(*folder_path);
    if (!opened) return std::unexpected(foundation::invalid_arg_rejection(call, "tempDirPath", opened.error()));
    folder = std::move(*opened);
  }
  std::optional<std::string> icon;
  if (const Json* value = arg_optional(call, "icon")) icon = ZORVIK_TRY(tray_icon_png(call, *value));
  std::shared_ptr<MenuNode> menu;
  if (const Json* value = arg_optional(call, "menu"))
    menu = ZORVIK_TRY(arg_resource_value<MenuNode>(call, "menu", *value, "a menu"));

  // The icon starts with the built-in image even when the page sent one; the page's image is set
  // further down, after its folder.
  GBytes* png = tray_default_png();
  if (!png) return std::unexpected(command_refusal(call, "the tray image is missing from the build"));
  auto built = build_page_tray(png, name);
  g_bytes_unref(png);
  if (!built) return std::unexpected(command_refusal(call, built.error().message));
  // Taken before the next line moves the owner into the registry and leaves `built` with a null
  // pointer.
  Tray* tray = built->get();
  tray_registry()[name] = TrayEntry{tray, std::move(*built), ++tray_last_serial};
  const TrayTarget target{name, tray};
  // Settled before the answer: a failure from here on takes the new icon away again.
  auto undo = [&](OrderedJson error) -> CommandOutcome {
    // No handle exists yet at this point, so nothing else would take the entry away.
    tray_remove(name);
    return std::unexpected(std::move(error));
  };
  // Must come before `set_icon_png`, which writes its file into the folder set at that moment.
  if (folder) tray->set_icon_folder(std::move(*folder), std::filesystem::canonical(*folder_path));
  if (icon)
    if (auto set = tray->set_icon_png(*icon); !set) return undo(command_refusal(call, set.error().message));
  if (tooltip) tray->set_tooltip(*tooltip);
  if (title) tray->set_label(*title);
  if (menu)
    if (auto set = tray_apply_menu(call, target, arg_optional(call, "menu")); !set) return undo(set.error());
  return tray_handle_answer(call, name, true);
}

// An unknown id is answered with null, not an error, so a page can ask whether an icon exists. The
// handle given out does not own the icon: letting it go leaves the icon shown.
CommandOutcome tray_get_by_id(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "id"));
  if (!tray_registry().contains(id)) return OrderedJson(nullptr);
  return tray_handle_answer(call, id, false);
}

// Works by id without a handle, so it also reaches the application's own icon. Handles still held
// for the icon are rejected by `tray_target` from then on.
CommandOutcome tray_remove_by_id(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "id"));
  if (!tray_registry().contains(id))
    return std::unexpected(foundation::invalid_arg_rejection(call, "id", "no tray icon with id " + id));
  tray_remove(id);
  return OrderedJson(nullptr);
}

// Without an `icon` argument the built-in image comes back.
CommandOutcome tray_set_icon(const CommandRequest& call) {
  auto target = ZORVIK_TRY(tray_target(call));
  std::string png;
  if (const Json* value = arg_optional(call, "icon")) {
    png = ZORVIK_TRY(tray_icon_png(call, *value));
  } else {
    GBytes* bytes = tray_default_png();
    if (!bytes) return std::unexpected(command_refusal(call, "the tray image is missing from the build"));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Copied with its explicit size, since PNG data contains zero bytes, and before the bytes are
    // released.
    png.assign(data, size);
    g_bytes_unref(bytes);
  }
  if (auto set = target.tray->set_icon_png(png); !set)
    return std::unexpected(command_refusal(call, set.error().message));
  return OrderedJson(nullptr);
}

CommandOutcome tray_set_menu(const CommandRequest& call) {
  auto target = ZORVIK_TRY(tray_target(call));
  ZORVIK_TRY(tray_apply_menu(call, target, arg_optional(call, "menu")));
  return OrderedJson(nullptr);
}

// The body shared by the tooltip and title commands, with the setter passed as a member pointer. A
// missing text becomes the empty string.
CommandOutcome tray_set_text(const CommandRequest& call, std::string_view key, void (Tray::*set)(const std::string&)) {
  auto target = ZORVIK_TRY(tray_target(call));
  auto text = ZORVIK_TRY(foundation::arg_optional_string(call, key));
  (target.tray->*set)(text.value_or(""));
  return OrderedJson(nullptr);
}

CommandOutcome tray_set_tooltip(const CommandRequest& call) {
  return tray_set_text(call, "tooltip", &Tray::set_tooltip);
}
CommandOutcome tray_set_title(const CommandRequest& call) { return tray_set_text(call, "title", &Tray::set_label); }

CommandOutcome tray_set_visible(const CommandRequest& call) {
  auto target = ZORVIK_TRY(tray_target(call));
  target.tray->set_visible(ZORVIK_TRY(foundation::arg_bool(call, "visible")));
  return OrderedJson(nullptr);
}

CommandOutcome tray_set_temp_dir_path(const CommandRequest& call) {
  auto target = ZORVIK_TRY(tray_target(call));
  auto path = ZORVIK_TRY(foundation::arg_optional_string(call, "path"));
  if (path) {
    ZORVIK_TRY(tray_apply_folder(call, target, *path));
    return OrderedJson(nullptr);
  }
  // Without a path, new icon files go to the application's folder under the user's runtime
  // directory. It is opened, not created, so the call is refused if it cannot be opened.
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "zorvik-studio";
  auto handle = platform::open_directory(folder);
  if (!handle) return std::unexpected(command_refusal(call, "the tray image folder cannot be opened"));
  target.tray->set_icon_folder(std::move(*handle), folder);
  return OrderedJson(nullptr);
}

// Only the form of the path is checked, not whether it exists; a missing path is passed on as the
// empty string.
CommandOutcome tray_set_icon_theme_path(const CommandRequest& call) {
  auto target = ZORVIK_TRY(tray_target(call));
  auto path = ZORVIK_TRY(foundation::arg_optional_string(call, "path"));
  if (path && !std::filesystem::path(*path).is_absolute())
    return std::unexpected(foundation::invalid_arg_rejection(call, "path", "the path must be absolute"));
  target.tray->set_icon_theme_path(path.value_or(""));
  return OrderedJson(nullptr);
}

// A hint of another system's menu bar: nothing to change here.
CommandOutcome tray_set_icon_as_template(const CommandRequest& call) {
  // The handle and the option are still checked, so a removed icon or a wrongly typed value is
  // reported as in the other commands.
  ZORVIK_TRY(tray_target(call));
  ZORVIK_TRY(arg_optional_bool(call, "asTemplate"));
  return OrderedJson(nullptr);
}

CommandOutcome tray_set_show_menu_on_left_click(const CommandRequest& call) {
  ZORVIK_TRY(tray_target(call));
  return tray_left_click(call, "onLeft");
}

// Names as pages send them. The "plugin:" prefix is what makes the web shell check the permission
// list and hand the call to the built-in commands.
constexpr ResourceCommandRow kTrayCommandRows[] = {
    {"plugin:tray|new", tray_new},
    {"plugin:tray|get_by_id", tray_get_by_id},
    {"plugin:tray|remove_by_id", tray_remove_by_id},
    {"plugin:tray|set_icon", tray_set_icon},
    {"plugin:tray|set_menu", tray_set_menu},
    {"plugin:tray|set_tooltip", tray_set_tooltip},
    {"plugin:tray|set_title", tray_set_title},
    {"plugin:tray|set_visible", tray_set_visible},
    {"plugin:tray|set_temp_dir_path", tray_set_temp_dir_path},
    {"plugin:tray|set_icon_theme_path", tray_set_icon_theme_path},
    {"plugin:tray|set_icon_as_template", tray_set_icon_as_template},
    {"plugin:tray|set_show_menu_on_left_click", tray_set_show_menu_on_left_click},
};

}  // namespace

// Stores a borrowed pointer: the caller keeps ownership and must keep the icon alive while it is
// registered. From then on `tray_new` rejects the same id.
void register_tray(const std::string& id, Tray* tray) {
  tray_registry()[id] = TrayEntry{tray, nullptr, ++tray_last_serial};
}

// The span points at a table with static storage, so it stays valid for the whole run.
std::span<const ResourceCommandRow> tray_command_rows() { return kTrayCommandRows; }

}  // namespace zorvik::desktop
