// Whole-application desktop tests: a private X server (Xvfb), a WebDriver service that starts
// the built application, and a small WebDriver client to run scripts in its pages.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace zorvik::test {

// How long one step of a whole-application test may take: the X server, the driver or the
// application starting, a page reaching a state. Generous, for a two-core machine under full
// load; a step that works returns as soon as it is done.
inline constexpr double kDesktopStepSeconds = 90;

// A process started in the background and killed (with its process group) at the end.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::filesystem::path& log, int keep_fd = -1);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A private X server with one screen of `width` x `height` and no TCP listener, logging to `log`.
// Returns the server and sets `display` to its name (":N"); throws when it does not start.
std::unique_ptr<BackgroundProcess> start_xvfb(unsigned width, unsigned height, const std::filesystem::path& log,
                                              std::string& display);

// How the application's HOME names its home folder: directly, or through a link above it (as
// where `/home` is a link into `/var`).
enum class HomeReach { direct, through_parent_link };

// `text` as a JavaScript string literal, for a script sent to the page.
inline std::string js_text(const std::string& text) { return nlohmann::json(text).dump(); }

class DesktopSession {
 public:
  explicit DesktopSession(HomeReach reach = HomeReach::direct);
  ~DesktopSession();

  // The home folder itself (its real path).
  const std::filesystem::path& home() const { return home_.path(); }
  // The application's HOME: the home folder itself, or a path to it through a link.
  const std::filesystem::path& home_as_set() const { return home_as_set_; }
  std::string display() const { return display_; }
  // The environment the application runs in (HOME, DISPLAY, ...).
  std::map<std::string, std::string> app_env() const;

  // Starts the application through the driver with these arguments and waits until its first
  // page has loaded; false when it failed. When the driver loses its session with a program that
  // still runs, the program is ended and started once more. `binary`: the entry to start; when
  // empty, the one `use_program` named, else the tests' build's.
  bool start(const std::vector<std::string>& args, const std::string& binary = {});
  // The program `start` runs from now on, in place of the testing program of the build folder
  // (a copy installed elsewhere).
  void use_program(std::filesystem::path program) { program_ = std::move(program); }
  // Ends the driver's session, waits until the application has let go of its single-instance
  // lock, and starts it again in the same home; false when either failed.
  bool restart(const std::vector<std::string>& args);
  // Runs `body` as an async script in the current page; `done(value)` answers.
  nlohmann::json run_async(const std::string& body);
  nlohmann::json run_sync(const std::string& body);
  std::vector<std::string> window_handles();
  void switch_to(const std::string& handle);
  std::string screenshot_png();
  // For a person to look at: the window as the X server shows it, at its own size, kept as `name`
  // in the folder ZORVIK_TEST_SHOTS names (nothing is kept without it).
  void keep_screenshot(const std::string& name);
  // What a screen reader is given for the first element matching the CSS selector, as the
  // page's accessibility tree computes it: {"role", "label"}; null members when there is none.
  nlohmann::json accessible(const std::string& css);
  // Presses and releases each key in turn, as the keyboard would, through WebDriver's actions:
  // a character, or one of WebDriver's key codes ("\uE004" Tab, "\uE007" Enter, "\uE00C" Escape,
  // "\uE015" Arrow Down). False when the driver refused them.
  bool press_keys(const std::vector<std::string>& keys);
  // Polls `condition` (a sync script body returning a boolean) until true or the time is up.
  bool wait_for(const std::string& condition, double seconds = kDesktopStepSeconds);

  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

  // The page processes of the running application (WebKit's web processes among the driver's
  // descendants).
  std::vector<pid_t> web_process_pids() const;
  // The application's own processes (its desktop program among the driver's descendants): one
  // while it runs.
  std::vector<pid_t> app_pids() const;

 private:
  enum class StartOutcome { loaded, failed, session_lost };
  StartOutcome start_once(const std::vector<std::string>& args, const std::string& binary);
  // The last 8 KiB of what the driver and the application wrote.
  std::string app_log_tail() const;
  // Waits until no program holds the home's single-instance lock; false when one still does.
  bool wait_for_instance_lock();
  // The driver's descendants whose name (as the kernel keeps it: 15 characters) is `name`.
  std::vector<pid_t> driver_descendants_named(std::string_view name) const;

  TempDir home_;
  TempDir link_root_;
  std::filesystem::path home_as_set_;
  std::string display_;
  std::unique_ptr<BackgroundProcess> xvfb_;
  std::unique_ptr<BackgroundProcess> driver_;
  int driver_port_ = 0;
  std::string session_;
  std::filesystem::path program_;
};

}  // namespace zorvik::test
