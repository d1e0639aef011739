#include "desktop/web_shell.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/command_permissions.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "desktop/builtin_commands.h"
#include "desktop/main_thread.h"
#include "desktop/window_resources.h"
#include "platform/process_image.h"
#include "platform/startup_timing.h"
#include "platform/system.h"

namespace zorvik::desktop {

namespace {

constexpr const char* kChannelName = "zorvikIpc";
constexpr const char* kShellResourcePrefix = "/zorvik/shell";

std::string resource_text(const std::string& path) {
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

const char* content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// Past this the web and network processes release caches and collect garbage.
constexpr guint kWebProcessMemoryLimitMiB = 200;
constexpr guint kStartUpReleaseDelaySeconds = 5;

// Settings for the assistant's own pages rather than a browser's: static documents with no
// 3D content, so no composited layers (each costs a GL context and its buffers), and no
// back-forward navigation, so no cache of pages left behind.
WebKitSettings* assistant_page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  return settings;
}

// With start-up timing on, each page reports its first paint once: the paint timing entry where
// the engine has one, else the second animation frame after the document was read (the first
// frame has been drawn by then).
constexpr const char* kFirstPaintScript = R"((function () {
  let sent = false;
  function report(how) {
    if (sent || !window.__ZORVIK__) return;
    sent = true;
    window.__ZORVIK__.event.emit('zorvik:startup-first-paint',
      { page: location.pathname, how, pageMs: performance.now() });
  }
  try {
    new PerformanceObserver((list) => { if (list.getEntries().length > 0) report('paint timing'); })
      .observe({ type: 'paint', buffered: true });
  } catch (e) { /* no paint timing in this engine */ }
  const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => report('second frame')));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', frames); else frames();
})();)";

}  // namespace

void set_web_engine_environment() {
  // The pages are drawn without acceleration, so the web process can hand its frames over in
  // shared memory; the DMA-BUF renderer would keep a GL context in this process to show them.
  platform::set_own_env_var("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // No window of ours draws with OpenGL: the toolkit skips its GL probe at start.
  platform::set_own_env_var("GDK_GL", "disable");
  // The pages' scripts are small event handlers; interpreted they cost no time worth a JIT
  // compiler and its code memory in every process that runs them.
  platform::set_own_env_var("JSC_useJIT", "0");
  // The pages' script heaps stay under a few megabytes, which one marking thread collects with
  // pauses under a millisecond. The engine's default adds helper threads by the number of
  // processors (up to seven), each keeping a stack and allocation caches in the web process for
  // the rest of its life, and on a busy machine waking them makes the pauses longer, not shorter.
  platform::set_own_env_var("JSC_numberOfGCMarkers", "1");
}

namespace {

bool is_local_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

// Serves the compiled-in assets; nothing outside the front-end folder is reachable.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<WebShell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  GError* error = nullptr;
  GBytes* bytes = nullptr;
  if (uri.starts_with(std::string(kPageOrigin) + "/") && path.find("..") == std::string::npos)
    bytes =
        g_resources_lookup_data((std::string(kUiResourcePrefix) + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) {
    error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type_for(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", shell->context().content_security_policy.c_str());
  // The headers replace what the response knew, so the type is named here as well.
  soup_message_headers_set_content_type(headers, content_type_for(path), nullptr);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The answer channel of one page call. Answered once; an unanswered call is rejected when the
// last holder lets go, so a page never waits forever. The answer is made in the script context
// the call arrived in: WebKit keeps that one for every page message and lets it go once the
// pages have been quiet a while, where a context of our own would keep a second engine for the
// life of the process.
class ChannelReply final : public app::CommandReply {
 public:
  ChannelReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ChannelReply() override {
    if (!answered_.exchange(true)) send(R"({"ok":false,"error":"the command ended without an answer"})");
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    post_to_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void resolve(std::string value_json) override { answer(R"({"ok":true,"value":)" + value_json + "}"); }
  void resolve_text(foundation::AnswerText value_json) override {
    answer(R"({"ok":true,"value":)" + *value_json + "}");
  }
  void reject(std::string error_json) override { answer(R"({"ok":false,"error":)" + error_json + "}"); }

 private:
  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;
    send(std::move(envelope));
  }
  void send(std::string envelope) {
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    post_to_main([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(context);
      webkit_script_message_reply_unref(reply);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

struct ViewBinding {
  std::weak_ptr<WebShell> shell;
  std::string label;
  WebKitWebView* view = nullptr;
};

gboolean on_channel_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  auto shell = binding->shell.lock();
  if (!shell) return FALSE;
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  shell->on_page_message(binding->label, binding->view, text ? text : "", jsc_value_get_context(value), reply);
  g_free(text);
  return TRUE;
}

// Pages stay on the application's own origin; outside links go through the shell's open command.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  if (auto shell = binding->shell.lock()) shell->on_window_destroyed(binding->label);
}

void free_binding(gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  // A page that loads again starts with nothing of what the page before it made.
  if (event == WEBKIT_LOAD_STARTED) drop_window_resources(binding->label);
  if (auto shell = binding->shell.lock()) shell->on_page_load(binding->label, event == WEBKIT_LOAD_FINISHED);
}

// The page's web process ended (crashed, killed, or over its memory limit): without a new load
// the window stays blank until the application restarts.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  if (auto shell = binding->shell.lock()) shell->on_web_process_ended(binding->label, reason);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<WebShell*>(data);
  return shell->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zorvik-studio");
  webkit_application_info_set_version(info, 0, 2, 76);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

// Whether the window holds the keyboard focus. On X11 the focus window is asked directly: while
// one of our global shortcuts holds its key grab, the toolkit reports every window unfocused.
bool window_has_focus(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk ? gdk_window_get_display(gdk) : nullptr;
  if (!gdk || !display || !GDK_IS_X11_DISPLAY(display)) return gtk_window_is_active(window);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window target = GDK_WINDOW_XID(gdk);
  // The focus may sit in another program's window, which can vanish between two requests; an
  // untrapped X error would end the whole application.
  gdk_x11_display_error_trap_push(display);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(xdisplay, &focus, &revert);
  bool focused = false;
  while (focus != None && focus != PointerRoot) {
    if (focus == target) {
      focused = true;
      break;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(xdisplay, focus, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return focused;
}

namespace {

// Whether the window manager names the window as the active one (_NET_ACTIVE_WINDOW). It may do
// so a moment before the keyboard focus follows: a window it has just activated is in front.
bool window_is_active(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk ? gdk_window_get_display(gdk) : nullptr;
  if (!gdk || !display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool active = false;
  if (XGetWindowProperty(xdisplay, DefaultRootWindow(xdisplay), XInternAtom(xdisplay, "_NET_ACTIVE_WINDOW", False), 0,
                         1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && type == XA_WINDOW && format == 32 && count == 1)
    active = *reinterpret_cast<::Window*>(data) == GDK_WINDOW_XID(gdk);
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(display);
  return active;
}

// A window of the shell, looked up by label at every use.
class ShellWindow final : public foundation::AppWindow {
 public:
  ShellWindow(std::weak_ptr<WebShell> shell, std::string label) : shell_(std::move(shell)), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Result<void> show() override {
    return with_window([this](GtkWindow* w) {
      coming_forward(w, WebShell::Forward::show);
      gtk_widget_show(GTK_WIDGET(w));
    });
  }
  Result<void> hide() override {
    return with_window([this](GtkWindow* w) {
      if (auto shell = shell_.lock()) shell->forward_ended(label_);
      gtk_widget_hide(GTK_WIDGET(w));
    });
  }
  Result<void> unminimize() override {
    return with_window([](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Result<void> set_focus() override {
    return with_window([this](GtkWindow* w) {
      coming_forward(w, WebShell::Forward::focus);
      // A window manager that prevents focus stealing compares the request's time with the
      // owner's last input elsewhere: a fresh server time stands for the owner's own request
      // (a shortcut, the tray, a link), which "now" without a time does not.
      GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w));
      const guint32 time = window && GDK_IS_X11_WINDOW(window) ? gdk_x11_get_server_time(window) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(w, time);
    });
  }
  Result<void> close() override {
    return with_window([](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
  }
  Result<bool> is_visible() override {
    bool visible = false;
    auto r = with_window([&](GtkWindow* w) { visible = gtk_widget_get_visible(GTK_WIDGET(w)); });
    if (!r) return fail(r.error());
    return visible;
  }
  Result<bool> is_focused() override {
    bool focused = false;
    auto r = with_window([&](GtkWindow* w) { focused = window_has_focus(w); });
    if (!r) return fail(r.error());
    return focused;
  }

 private:
  template <typename F>
  Result<void> with_window(F op) {
    return run_on_main([&]() -> Result<void> {
      auto shell = shell_.lock();
      GtkWindow* window = shell ? shell->window_widget(label_) : nullptr;
      if (!window) return fail(tool_error_new("window_closed", "the window " + label_ + " has been closed"));
      op(window);
      return {};
    });
  }

  void coming_forward(GtkWindow* window, WebShell::Forward step) {
    if (auto shell = shell_.lock()) shell->coming_forward(label_, window, step);
  }

  std::weak_ptr<WebShell> shell_;
  std::string label_;
};

void run_page_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void WebShell::coming_forward(std::string_view label, GtkWindow* window, Forward step) {
  auto entry = windows_.find(label);
  if (entry == windows_.end()) return;
  bool& shown_for_focus = entry->second.shown_for_focus;
  if (gtk_widget_get_visible(GTK_WIDGET(window)) && (window_has_focus(window) || window_is_active(window))) {
    shown_for_focus = false;
    return;
  }
  if (step == Forward::focus && std::exchange(shown_for_focus, false)) return;
  shown_for_focus = step == Forward::show;
  before_forward(label);
}

void WebShell::forward_ended(std::string_view label) {
  if (auto entry = windows_.find(label); entry != windows_.end()) entry->second.shown_for_focus = false;
}

WebShell::WebShell(ShellOptions options) : options_(std::move(options)), command_key_(random_hex(32)) {}

WebShell::~WebShell() {
  secure_wipe(command_key_);
  if (web_context_) g_object_unref(web_context_);
}

std::shared_ptr<WebShell> WebShell::create(ShellOptions options) {
  std::shared_ptr<WebShell> shell(new WebShell(std::move(options)));
  // The pages are two small local documents: past a modest size the web and network processes
  // give memory back rather than keep it for pages that never come.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // before any network process
  shell->web_context_ =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // Local pages only: no browsing caches worth their memory.
  webkit_web_context_set_cache_model(shell->web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(shell->web_context_, kPageScheme, serve_asset, shell.get(), nullptr);
  if (shell->options_.automation) {
    webkit_web_context_set_automation_allowed(shell->web_context_, TRUE);
    g_signal_connect(shell->web_context_, "automation-started", G_CALLBACK(on_automation_started), shell.get());
  }
  if (platform::startup_timing_enabled()) {
    shell->listen(platform::kStartupFirstPaintEvent,
                  [](const std::string& payload) { platform::startup_mark("first paint " + payload); });
  }
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/zorvik/shell/window-icon.png", nullptr)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  return shell;
}

std::string WebShell::init_script_text(const std::string& label) const {
  // The key and label are handed to the core script as closure arguments: page scripts can
  // call the channel through it but never read the key.
  return "(function(KEY, LABEL){\n" + resource_text(std::string(kShellResourcePrefix) + "/core.js") + "\n})(" +
         json_quote(command_key_) + "," + json_quote(label) + ");";
}

void WebShell::create_windows() {
  for (const auto& config : options_.context.windows)
    if (config.create_at_start) create_window(config);
}

void WebShell::create_window(const app::WindowConfig& config) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allow_pattern = std::string(kPageOrigin) + "/*";
  const char* allow[] = {allow_pattern.c_str(), nullptr};
  for (std::size_t i = 0; i < options_.context.page_scripts.size(); ++i) {
    const std::string& path = options_.context.page_scripts[i];
    const std::string source = i == 0 ? init_script_text(config.label) : resource_text(path);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (platform::startup_timing_enabled()) {
    WebKitUserScript* script = webkit_user_script_new(kFirstPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelName, nullptr);

  // Every window shares one web process with a window already open (both pages are of one
  // origin) and one set of settings; each keeps its own content manager, so its script
  // channel still tells which window spoke.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second.view;
  WebKitSettings* settings =
      related ? WEBKIT_SETTINGS(g_object_ref(webkit_web_view_get_settings(related))) : assistant_page_settings();
  auto* view = WEBKIT_WEB_VIEW(
      related
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings, "user-content-manager",
                         content, "is-controlled-by-automation", options_.automation, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings,
                         "user-content-manager", content, "is-controlled-by-automation", options_.automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  auto* channel_binding = new ViewBinding{weak_from_this(), config.label, view};
  g_signal_connect_data(content, (std::string("script-message-with-reply-received::") + kChannelName).c_str(),
                        G_CALLBACK(on_channel_message), channel_binding, free_binding, GConnectFlags(0));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  auto* load_binding = new ViewBinding{weak_from_this(), config.label, view};
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), load_binding, free_binding,
                        GConnectFlags(0));
  auto* ended_binding = new ViewBinding{weak_from_this(), config.label, view};
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), ended_binding,
                        free_binding, GConnectFlags(0));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config.min_width);
  hints.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus_on_show);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  auto* destroy_binding = new ViewBinding{weak_from_this(), config.label, view};
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), destroy_binding, free_binding, GConnectFlags(0));

  windows_[config.label] = WindowEntry{GTK_WINDOW(window), view, config.page};
  // A window made again takes the place of its first making in the order.
  std::erase(window_order_, config.label);
  window_order_.push_back(config.label);
  webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/" + config.page).c_str());
  if (config.visible) gtk_widget_show(window);
}

GtkWindow* WebShell::window_widget(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.window;
}

std::vector<std::string> WebShell::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& label : window_order_)
    if (windows_.contains(label)) labels.push_back(label);
  return labels;
}

WebKitWebView* WebShell::window_view(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.view;
}

WebKitWebView* WebShell::automation_view() {
  for (const auto& label : window_order_)
    if (auto it = windows_.find(label); it != windows_.end()) return it->second.view;
  return nullptr;
}

void WebShell::on_window_destroyed(const std::string& label) {
  windows_.erase(label);
  drop_window_resources(label);
  // The process ends with the event loop, once no window is left.
  if (windows_.empty()) request_exit(exit_code_);
}

void WebShell::request_exit(int code) {
  exit_code_ = code;
  post_to_main([] { gtk_main_quit(); });
}

void WebShell::request_restart() {
  restart_requested_ = true;
  request_exit(0);
}

std::shared_ptr<foundation::AppWindow> WebShell::find_window(std::string_view label) {
  const std::string name(label);
  const bool exists = run_on_main([&] { return window_widget(name) != nullptr; });
  if (!exists) return nullptr;
  return std::make_shared<ShellWindow>(weak_from_this(), name);
}

std::shared_ptr<foundation::AppWindow> WebShell::open_window(std::string_view label) {
  const std::string name(label);
  const bool exists = run_on_main([&] {
    if (window_widget(name)) return true;
    const auto& windows = options_.context.windows;
    const auto config =
        std::find_if(windows.begin(), windows.end(), [&](const app::WindowConfig& c) { return c.label == name; });
    if (config == windows.end()) return false;
    diagnostic_line("shell", "the " + name + " window is made again");
    create_window(*config);
    return true;
  });
  if (!exists) return nullptr;
  return std::make_shared<ShellWindow>(weak_from_this(), name);
}

void WebShell::listen(std::string name, foundation::EventListener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(std::move(name), std::move(listener));
}

Result<void> WebShell::emit(std::string_view name, std::string payload_json) {
  if (!valid_event_name(name))
    return fail(tool_error_invalid_args("invalid event name: only letters, digits and -/:_. are allowed"));
  std::vector<foundation::EventListener> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [first, last] = listeners_.equal_range(name);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  // Back-end listeners run within the emission.
  for (const auto& listener : targets) listener(payload_json);
  const std::string script =
      "window.__ZORVIK_EVENT__ && window.__ZORVIK_EVENT__(" + json_quote(name) + "," + json_quote(payload_json) + ");";
  std::weak_ptr<WebShell> weak = weak_from_this();
  post_to_main([weak, script] {
    auto shell = weak.lock();
    if (!shell) return;
    for (auto& [label, entry] : shell->windows_) {
      if (entry.loaded)
        run_page_script(entry.view, script);
      else
        entry.pending_events.push_back(script);
    }
  });
  return {};
}

Result<void> WebShell::emit_to(std::string_view label, std::string_view name, std::string payload_json) {
  if (!valid_event_name(name))
    return fail(tool_error_invalid_args("invalid event name: only letters, digits and -/:_. are allowed"));
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(tool_error_invalid_args("window not found: " + std::string(label)));
  const std::string script =
      "window.__ZORVIK_EVENT__ && window.__ZORVIK_EVENT__(" + json_quote(name) + "," + json_quote(payload_json) + ");";
  if (it->second.loaded)
    run_page_script(it->second.view, script);
  else
    it->second.pending_events.push_back(script);
  return {};
}

void WebShell::on_page_load(const std::string& label, bool finished) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Events sent while a page loads wait until its scripts have run.
  it->second.loaded = finished;
  if (!finished) return;
  platform::startup_mark("page loaded " + label);
  if (!std::exchange(start_up_release_planned_, true)) {
    // What start-up alone needed goes back once the first page has settled; a few seconds on,
    // the start's own threads (seeds, indexes) are done with their heap too.
    g_timeout_add_seconds(
        kStartUpReleaseDelaySeconds,
        [](gpointer) -> gboolean {
          const std::size_t released = platform::release_start_up_memory();
          diagnostic_line("shell", "start-up memory given back (" + std::to_string(released / 1024) +
                                       " KiB of the program's read-only pages let go)");
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  if (std::exchange(it->second.reloading, false)) {
    diagnostic_line("shell", "the " + label + " window's page is loaded again in a new web process");
  }
  auto pending = std::exchange(it->second.pending_events, {});
  for (const auto& script : pending) run_page_script(it->second.view, script);
}

void WebShell::on_web_process_ended(const std::string& label, WebKitWebProcessTerminationReason reason) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed or was killed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                         : "it was ended";
  diagnostic_line(
      "shell", "the web process of the " + label + " window ended (" + std::string(why) + "); loading its page again");
  // The new page asks the back end for what it shows (held calls, the stop's state); events sent
  // meanwhile wait for it as at the first load.
  it->second.loaded = false;
  it->second.reloading = true;
  const std::string uri = std::string(kPageOrigin) + "/" + it->second.page;
  webkit_web_view_load_uri(it->second.view, uri.c_str());
}

void WebShell::on_page_message(const std::string& label, WebKitWebView* view, const std::string& message,
                               JSCContext* script_context, WebKitScriptMessageReply* reply) {
  auto answer = std::make_shared<ChannelReply>(reply, script_context);
  auto parsed = parse_json_strict(message);
  const Json* request = parsed && parsed->is_object() ? &*parsed : nullptr;
  const auto key = request ? request->find("key") : Json::const_iterator{};
  if (!request || key == request->end() || !key->is_string() ||
      !constant_time_equal(key->get<std::string>(), command_key_)) {
    answer->reject(json_quote("command refused: the call does not carry this start's command key"));
    return;
  }
  const auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) {
    answer->reject(json_quote("command refused: the call names no command"));
    return;
  }
  app::CommandCall call;
  call.name = cmd->get<std::string>();
  if (auto args = request->find("args"); args != request->end() && args->is_object())
    call.args = *args;
  else
    call.args = Json::object();
  call.window_label = label;
  call.app = shared_from_this();
  call.reply = answer;
  if (call.name.starts_with("plugin:")) {
    if (!app::command_allowed(call.name, label, label, is_local_page(view))) {
      answer->reject(json_quote("Command " + call.name + " not allowed by ACL"));
      return;
    }
    run_builtin_command(*this, std::move(call));
    return;
  }
  const std::string name = call.name;
  if (!options_.command_handler || !options_.command_handler(std::move(call)))
    answer->reject(json_quote("Command " + name + " not found"));
}

}  // namespace zorvik::desktop
