// The objects a page makes through the shell's commands (images, menus and their items, tray
// icons), each known to the page by a number, its rid, that is valid in its own window only.
// A window's objects are let go when the page closes them, when the window closes and when its
// page loads again: a new page never reaches what an earlier one made. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik::desktop {

class WindowResource {
 public:
  virtual ~WindowResource() = default;
  // How a refusal names the kind: "an image", "a menu", "a tray icon".
  virtual std::string_view kind_words() const = 0;
};

using ResourceId = std::uint32_t;

// Adds the object to the window's table and gives its rid (never 0, never reused in a run).
ResourceId add_window_resource(std::string_view label, std::shared_ptr<WindowResource> resource);
// The window's object of that rid, or null.
std::shared_ptr<WindowResource> find_window_resource(std::string_view label, ResourceId rid);
// The rid an object already has in the window's table, or 0.
ResourceId rid_of_window_resource(std::string_view label, const WindowResource* resource);
// Lets go of one object; false when the window has no such rid.
bool close_window_resource(std::string_view label, ResourceId rid);
// Lets go of all the window's objects: the window closed, or its page loads again.
void drop_window_resources(std::string_view label);
// How many objects the window holds.
std::size_t window_resource_count(std::string_view label);

}  // namespace zorvik::desktop
