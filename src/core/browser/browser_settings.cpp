/*
 * Answers the managed browser's waits, executable paths and extra arguments, either from fixed
 * values or, when ZORVIK_TEST_SEAMS is defined, from overrides kept in one mutex-guarded object.
 * In that build each getter looks at its override on every call and falls back to the fixed value,
 * so a setter affects later reads. Without the macro the setters do not exist and the same getters
 * return the fixed values directly.
 */
#include "core/browser/browser_settings.h"

#ifdef ZORVIK_TEST_SEAMS
#include <mutex>
#endif

namespace zorvik::browser {

namespace {

// Chromium-family browsers at their Linux install paths: the executables themselves, not the
// wrappers and links under /usr/bin.
std::vector<std::filesystem::path> installed_candidates() {
  return {"/opt/google/chrome/chrome", "/opt/microsoft/msedge/msedge", "/opt/brave.com/brave/brave",
          "/usr/lib/chromium/chromium"};
}

#ifdef ZORVIK_TEST_SEAMS
// Every field is read and written under `mutex`; an empty optional stands for the built-in value.
struct Overrides {
  std::mutex mutex;
  std::optional<std::chrono::milliseconds> devtools_wait;
  std::optional<std::chrono::milliseconds> start_wait;
  std::optional<std::chrono::milliseconds> page_load_wait;
  // A list that is set but empty differs from none: it leaves no candidates, where nullopt brings
  // back the installed paths.
  std::optional<std::vector<std::filesystem::path>> candidates;
  std::vector<std::string> extra_arguments;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}
#endif

}  // namespace

#ifdef ZORVIK_TEST_SEAMS
std::chrono::milliseconds devtools_wait() {
  std::lock_guard lock(overrides().mutex);
  // The constant is in seconds and converts to the return type: 30 s is answered as 30000 ms.
  return overrides().devtools_wait.value_or(kDevToolsWait);
}
std::chrono::milliseconds devtools_start_wait() {
  std::lock_guard lock(overrides().mutex);
  return overrides().start_wait.value_or(kDevToolsStartWait);
}
std::chrono::milliseconds page_load_wait() {
  std::lock_guard lock(overrides().mutex);
  return overrides().page_load_wait.value_or(kPageLoadWait);
}
std::vector<std::filesystem::path> browser_candidates() {
  std::lock_guard lock(overrides().mutex);
  return overrides().candidates.value_or(installed_candidates());
}
std::vector<std::string> extra_browser_arguments() {
  std::lock_guard lock(overrides().mutex);
  // A copy made under the lock, so a setter running later can't change a list already handed out.
  return overrides().extra_arguments;
}

namespace test_seams {
void set_devtools_wait(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(overrides().mutex);
  // A wait whose deadline is already worked out keeps it; only later reads see the new value.
  overrides().devtools_wait = wait;
}
void set_devtools_start_wait(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(overrides().mutex);
  overrides().start_wait = wait;
}
void set_page_load_wait(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(overrides().mutex);
  overrides().page_load_wait = wait;
}
void set_browser_candidates(std::optional<std::vector<std::filesystem::path>> candidates) {
  std::lock_guard lock(overrides().mutex);
  overrides().candidates = std::move(candidates);
}
void set_extra_browser_arguments(std::vector<std::string> arguments) {
  std::lock_guard lock(overrides().mutex);
  overrides().extra_arguments = std::move(arguments);
}
}  // namespace test_seams
#else
std::chrono::milliseconds devtools_wait() { return kDevToolsWait; }
std::chrono::milliseconds devtools_start_wait() { return kDevToolsStartWait; }
std::chrono::milliseconds page_load_wait() { return kPageLoadWait; }
std::vector<std::filesystem::path> browser_candidates() { return installed_candidates(); }
std::vector<std::string> extra_browser_arguments() { return {}; }
#endif

}  // namespace zorvik::browser
