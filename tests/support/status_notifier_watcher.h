// A notification area's host as the tests' session bus sees it: it owns the name
// org.kde.StatusNotifierWatcher, takes the registrations of tray icons, and reads each icon's
// properties and its menu (com.canonical.dbusmenu) the way a panel does, and clicks items.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace zorvik::test {

// A registered icon: its bus name and object path.
struct StatusNotifierItemRef {
  std::string bus;
  std::string path;
};

struct DbusMenuEntry {
  int id = 0;
  std::string label;
  std::string type;  // "" for a plain item, "separator"
  bool visible = true;
  std::vector<DbusMenuEntry> children;
};

class StatusNotifierWatcher {
 public:
  // Serves on a thread of its own until destroyed. Waits while another test's host has the name;
  // throws when the name cannot be had.
  StatusNotifierWatcher();
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  std::vector<StatusNotifierItemRef> items() const;
  // The registered icon whose Id is `id`, of a process among `pids` (other applications on the
  // same bus register theirs too), waited for; none when it did not come in time.
  std::optional<StatusNotifierItemRef> wait_for_item(std::string_view id, const std::vector<pid_t>& pids,
                                                     double seconds);
  // The process that registered the icon.
  std::optional<pid_t> item_process(const StatusNotifierItemRef& item) const;
  // A string property of org.kde.StatusNotifierItem ("Status", "Id", "Title", "IconName"); none
  // when the icon does not answer.
  std::optional<std::string> property(const StatusNotifierItemRef& item, const char* name) const;
  // The icon's whole menu, its root's children in order.
  std::vector<DbusMenuEntry> menu(const StatusNotifierItemRef& item) const;
  // Sends the "clicked" event for the menu entry, as a panel does when the user picks it.
  bool click(const StatusNotifierItemRef& item, int entry_id) const;

 private:
  void serve();

  mutable std::mutex mutex_;
  std::vector<StatusNotifierItemRef> items_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::string start_error_;
  std::thread thread_;
};

// The first entry, depth first, whose label is `label` (mnemonic underscores ignored).
const DbusMenuEntry* find_menu_entry(const std::vector<DbusMenuEntry>& entries, std::string_view label);

}  // namespace zorvik::test
