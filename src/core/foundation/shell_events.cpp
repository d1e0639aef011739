/*
 * Constructing a ShellEvent records its name in one process-wide list under a lock, and
 * is_shell_event checks strings against what has been recorded so far.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/foundation/app_shell.h"

namespace zorvik::foundation {

namespace {

struct DeclaredShellEvents {
  std::mutex lock;
  std::vector<std::string> names;
  std::vector<std::string> families;
};

DeclaredShellEvents& declared_shell_events() {
  // Built on first use, so a ShellEvent constructed during another source file's static
  // initialisation still finds the lists and lock ready.
  static DeclaredShellEvents declared;
  return declared;
}

}  // namespace

ShellEvent::ShellEvent(std::string_view name, Kind kind) : name_(name) {
  DeclaredShellEvents& declared = declared_shell_events();
  std::lock_guard held(declared.lock);
  (kind == Family ? declared.families : declared.names).emplace_back(name);
}

bool is_shell_event(std::string_view event) {
  if (event.find("://") != std::string_view::npos) return true;
  DeclaredShellEvents& declared = declared_shell_events();
  std::lock_guard held(declared.lock);
  // Names must match whole, families only as a prefix: family "tab." accepts "tab.closed", name
  // "tab" does not.
  return std::ranges::find(declared.names, event) != declared.names.end() ||
         std::ranges::any_of(declared.families, [&](const std::string& family) { return event.starts_with(family); });
}

}  // namespace zorvik::foundation
