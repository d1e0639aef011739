#include "core/launcher/commands.h"

#include "core/launcher/app_index.h"
#include "core/launcher/installed_tools.h"

namespace zorvik::launcher {

// The same names as apps.list, without its host pin or thread: the page asks, nothing is started.
foundation::CommandOutcome apps_list_body(const foundation::CommandRequest&) {
  OrderedJson names = OrderedJson::array();
  for (auto& name : visible_app_names(index_installed_apps())) names.push_back(std::move(name));
  if (auto text = json_text_strict(names); !text) return std::unexpected(OrderedJson(text.error().message));
  return names;
}

// Reads folders and PATH only; never rejects.
foundation::CommandOutcome tools_detect_installed_body(const foundation::CommandRequest&) {
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : detect_installed_tools()) list.push_back(detected_tool_entry_json(entry));
  return list;
}

}  // namespace zorvik::launcher
