/*
 * Keeps one process-wide table from window label to that window's objects, ordered by rid. Adding
 * creates a window's entry on demand; every other function treats an unknown label as holding
 * nothing and creates no entry. The table shares ownership, so taking an entry out ends the object
 * only when nobody else still holds it.
 */
#include "desktop/window_resources.h"

#include <utility>

namespace zorvik::desktop {

namespace {

struct WindowResourceTables {
  ResourceId last = 0;
  std::map<std::string, std::map<ResourceId, std::shared_ptr<WindowResource>>, std::less<>> windows;
};

WindowResourceTables& window_resource_tables() {
  static WindowResourceTables tables;
  return tables;
}

}  // namespace

ResourceId add_window_resource(std::string_view label, std::shared_ptr<WindowResource> resource) {
  auto& tables = window_resource_tables();
  // One counter serves all windows: if the first window's object gets 1, the next gets 2 even
  // under another label.
  const ResourceId rid = ++tables.last;
  auto it = tables.windows.find(label);
  if (it == tables.windows.end()) it = tables.windows.emplace(std::string(label), decltype(it->second){}).first;
  it->second.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<WindowResource> find_window_resource(std::string_view label, ResourceId rid) {
  auto& tables = window_resource_tables();
  auto window = tables.windows.find(label);
  if (window == tables.windows.end()) return nullptr;
  auto it = window->second.find(rid);
  return it == window->second.end() ? nullptr : it->second;
}

ResourceId rid_of_window_resource(std::string_view label, const WindowResource* resource) {
  auto& tables = window_resource_tables();
  auto window = tables.windows.find(label);
  if (window == tables.windows.end()) return 0;
  // Searches by address in rid order, so an object added twice answers its lower rid.
  for (const auto& [rid, held] : window->second)
    if (held.get() == resource) return rid;
  return 0;
}

bool close_window_resource(std::string_view label, ResourceId rid) {
  auto& tables = window_resource_tables();
  auto window = tables.windows.find(label);
  if (window == tables.windows.end()) return false;
  auto it = window->second.find(rid);
  if (it == window->second.end()) return false;
  // Out of the table before it ends: an object's destructor may look at the table.
  auto held = std::move(it->second);
  window->second.erase(it);
  held.reset();
  return true;
}

void drop_window_resources(std::string_view label) {
  auto& tables = window_resource_tables();
  auto window = tables.windows.find(label);
  if (window == tables.windows.end()) return;
  // The label leaves the table before the objects are released, so a destructor that looks here
  // finds no window instead of a half-cleared map.
  auto held = std::move(window->second);
  tables.windows.erase(window);
  held.clear();
}

std::size_t window_resource_count(std::string_view label) {
  auto& tables = window_resource_tables();
  auto window = tables.windows.find(label);
  return window == tables.windows.end() ? 0 : window->second.size();
}

}  // namespace zorvik::desktop
