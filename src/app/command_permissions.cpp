#include "app/command_permissions.h"

#include <re2/re2.h>

#include <initializer_list>
#include <utility>

namespace zorvik::app {

namespace {

struct Granted {
  const char* part;
  std::initializer_list<const char*> commands;
  int copies;  // how many grants name the command; one match is enough
};

CommandAllowTable build_table() {
  const std::initializer_list<Granted> granted = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "shell_version", "version"},
       1},
      {"deep-link", {"get_current"}, 1},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, 3},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       1},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       1},
      {"process", {"exit", "restart"}, 1},
      {"resources", {"close"}, 1},
      {"shell", {"open"}, 1},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
        "set_icon_theme_path"},
       1},
      {"updater", {"check", "download", "download_and_install", "install"}, 1},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, 2},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"},
       2},
      {"window",
       {"center", "close", "hide", "maximize", "minimize", "set_focus", "set_position", "set_resizable", "set_size",
        "show", "start_dragging", "unmaximize", "unminimize"},
       1},
  };
  CommandAllowTable table;
  const CommandGrant grant{{"overlay", "wizard"}, {}, true};
  for (const auto& g : granted) {
    for (const char* command : g.commands) {
      auto& entries = table[std::string("plugin:") + g.part + "|" + command];
      for (int i = 0; i < g.copies; ++i) entries.push_back(grant);
    }
  }
  return table;
}

}  // namespace

const CommandAllowTable& command_allow_table() {
  static const CommandAllowTable table = build_table();
  return table;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool command_allowed(std::string_view key, std::string_view window, std::string_view webview, bool page_is_local) {
  const auto& table = command_allow_table();
  const auto it = table.find(key);
  if (it == table.end()) return false;
  for (const auto& grant : it->second) {
    if (grant.local_only && !page_is_local) continue;
    for (const auto& w : grant.windows)
      if (glob_match(w, window)) return true;
    for (const auto& v : grant.webviews)
      if (glob_match(v, webview)) return true;
  }
  return false;
}

bool shell_open_target_allowed(std::string_view target) {
  static const RE2 pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return RE2::PartialMatch(re2::StringPiece(target.data(), target.size()), pattern);
}

}  // namespace zorvik::app
