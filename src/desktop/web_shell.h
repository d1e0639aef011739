// The desktop shell on GTK 3 and WebKitGTK: windows addressed by label, pages served from the
// compiled-in assets through a private URI scheme under the content security policy, the
// pages' command channel (keyed per start), and named events into the pages.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/command_router.h"
#include "core/foundation/app_shell.h"

namespace zorvik::desktop {

// The scheme and host the pages are served from.
inline constexpr const char* kPageScheme = "zorvik-ui";
inline constexpr const char* kPageOrigin = "zorvik-ui://localhost";
// Resource prefixes of the compiled-in bundle.
inline constexpr const char* kUiResourcePrefix = "/zorvik/ui";

using AppCommandHandler = std::function<bool(app::CommandCall)>;

// Sets the toolkit's and the web engine's environment settings for this process and the web and
// network processes WebKit starts, never for programs we start. Before GTK is initialised.
void set_web_engine_environment();

struct ShellOptions {
  app::AppContext context;
  AppCommandHandler command_handler;
  // Let a WebDriver session drive the pages; only when the driver started the process.
  bool automation = false;
  // The web inspector may be opened on the pages (it runs any script on the command channel):
  // the tests' build of the program only.
  bool developer_tools = false;
  // Main thread: a window that is not both shown and focused is about to be shown or focused.
  std::function<void(std::string_view label)> before_forward;
};

class WebShell final : public foundation::AppShell, public std::enable_shared_from_this<WebShell> {
 public:
  // Needs GTK initialised; call on the main thread.
  static std::shared_ptr<WebShell> create(ShellOptions options);
  ~WebShell() override;

  // Creates every configured window, hidden, and loads its page.
  void create_windows();

  std::shared_ptr<foundation::AppWindow> find_window(std::string_view label) override;
  // Makes a closed window again, hidden, with its page loading; its page's events wait for the
  // load as at the start.
  std::shared_ptr<foundation::AppWindow> open_window(std::string_view label) override;
  Result<void> emit(std::string_view name, std::string payload_json) override;
  // The event to the page of one window only (no back-end listener); fails with
  // "window not found: LABEL" when there is no such window. Main thread.
  Result<void> emit_to(std::string_view label, std::string_view name, std::string payload_json);
  void listen(std::string name, foundation::EventListener listener) override;

  const app::AppContext& context() const { return options_.context; }
  bool developer_tools_allowed() const { return options_.developer_tools; }
  // Main thread only: the window's widget, or null when it is gone.
  GtkWindow* window_widget(std::string_view label);
  // Main thread only: the labels of the open windows, in the order they were created.
  std::vector<std::string> window_labels() const;
  // Main thread only: the window's web view, or null when it is gone.
  WebKitWebView* window_view(std::string_view label);
  // Ends the event loop with this exit code.
  void request_exit(int code);
  int exit_code() const { return exit_code_; }
  // Ends the event loop as request_exit(0) does, and asks the start to run the program again in
  // this process once the normal end has run.
  void request_restart();
  bool restart_requested() const { return restart_requested_; }
  // Main thread: the hook of the options, for a window about to come forward.
  void before_forward(std::string_view label) const {
    if (options_.before_forward) options_.before_forward(label);
  }
  // Main thread: a step that brings the window forward (shown, or given the focus) tells the hook,
  // unless the window is in front already (focused, or activated by the window manager). A summon
  // shows the window and then focuses it: the hook hears of it once, at the show, while what the
  // owner had in front is still there. Looked at again at the focus, the front could be nothing
  // of the owner's: the window manager, mapping the window just shown, may have taken the focus
  // from the owner's window and not yet named a new active one.
  enum class Forward { show, focus };
  void coming_forward(std::string_view label, GtkWindow* window, Forward step);
  // Main thread: the window was put away; its next focus is a step of its own.
  void forward_ended(std::string_view label);

  // Internal: a message from a page's command channel, on the main thread; the answer is made
  // in the script context the message arrived in.
  void on_page_message(const std::string& label, WebKitWebView* view, const std::string& message,
                       JSCContext* script_context, WebKitScriptMessageReply* reply);
  void on_window_destroyed(const std::string& label);
  void on_page_load(const std::string& label, bool finished);
  void on_web_process_ended(const std::string& label, WebKitWebProcessTerminationReason reason);
  WebKitWebView* automation_view();

 private:
  explicit WebShell(ShellOptions options);
  void create_window(const app::WindowConfig& config);
  std::string init_script_text(const std::string& label) const;

  struct WindowEntry {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string page;  // loaded again when the web process ends
    bool loaded = false;
    bool reloading = false;  // after its web process ended
    std::vector<std::string> pending_events;
    bool shown_for_focus = false;  // shown by a step that told the hook, the focus not yet asked
  };

  ShellOptions options_;
  std::string command_key_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, WindowEntry, std::less<>> windows_;  // main thread only
  std::vector<std::string> window_order_;
  std::mutex listeners_mutex_;
  std::multimap<std::string, foundation::EventListener, std::less<>> listeners_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_requested_{false};
  bool start_up_release_planned_ = false;  // main thread only
};

// Whether the window holds the keyboard focus. Main thread.
bool window_has_focus(GtkWindow* window);

// Whether a name may be used as an event name: letters, digits and "-/:_." only.
bool valid_event_name(std::string_view name);

}  // namespace zorvik::desktop
