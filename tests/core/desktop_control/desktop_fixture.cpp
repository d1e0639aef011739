/*
 * Starts real helper processes and opens windows that carry a helper's process id and this
 * machine's host name. A caller starts a process first, then shows a window with the returned id,
 * which also makes that window active. The fixture owns the helpers and numbers their logs in
 * starting order.
 */
#include "core/desktop_control/desktop_fixture.h"

#include <unistd.h>

#include <climits>

namespace zorvik::desktop_control {

namespace fs = std::filesystem;

namespace {

std::string this_host() {
  // Zeroed and one byte longer than the call may fill, so the name stays terminated even if cut
  // short.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

DesktopWindows::DesktopWindows(unsigned width, unsigned height) : x(width, height), client(x.name()) {}

std::uint32_t DesktopWindows::start_process(const std::vector<std::string>& argv) {
  processes_.push_back(std::make_unique<test::BackgroundProcess>(
      argv, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}},
      scratch_.path() / ("helper-" + std::to_string(processes_.size()) + ".log")));
  return static_cast<std::uint32_t>(processes_.back()->pid());
}

unsigned long DesktopWindows::show(std::uint32_t pid, const std::string& title) {
  const unsigned long window = client.open_window({.title = title, .pid = pid, .client_machine = this_host()});
  client.activate(window);
  return window;
}

std::uint32_t DesktopWindows::start_deleted_copy() {
  const fs::path copy = scratch_.path() / "napper";
  fs::copy_file("/usr/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const std::uint32_t pid = start_process({copy.string(), "600"});
  // On Linux the running helper survives this, but its executable's path no longer names a file.
  fs::remove(copy);
  return pid;
}

}  // namespace zorvik::desktop_control
