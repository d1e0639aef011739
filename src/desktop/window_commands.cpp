/*
 * Runs the window and webview commands that pages call by name, such as moving a window, asking
 * for its size or listing the monitors. run_window_command finds the name in a fixed table and
 * hands the call to its handler, which first resolves the target window or view from the label,
 * then reads the other arguments, then acts through GTK, GDK or WebKit. A helper that comes back
 * empty-handed after reading an argument or seeking a target has already refused the call, so a
 * handler must then return without replying. On every path a handler replies exactly once. No
 * window state is kept here: it is asked of the toolkit or the shell on each call, and that ties
 * the work to the main thread.
 */
#include "desktop/window_commands.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "core/foundation/command_call.h"
#include "desktop/web_shell.h"

namespace zorvik::desktop {

namespace {

// Coordinates and sizes a page may ask for: well beyond any screen, well inside an int.
constexpr double kWindowCoordinateLimit = 100000;

using WindowCommandHandler = std::function<void(WebShell&, app::CommandCall&)>;

// The reply carries JSON text, so the value is serialised here. Commands that only act answer with
// null.
void window_command_answer(app::CommandCall& call, const Json& value) { call.reply->resolve(json_text(value)); }
void window_command_refuse(app::CommandCall& call, const OrderedJson& value) { call.reply->reject(json_text(value)); }
// The message is quoted into a JSON string because a rejection is JSON text too; the raw words
// would not parse.
void window_command_refuse_text(app::CommandCall& call, const std::string& message) {
  call.reply->reject(json_quote(message));
}

// For a label of 5 where text is wanted, the result is "invalid type: ", the word for the kind of
// value found, then ", expected a string".
std::string window_command_wrong_type(const Json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind_name(got.type(), JsonKindWords::sequence_or_map),
                     expected);
}

// The label a call names ("label"), else the calling window's; a label that is not a string is
// refused.
std::optional<std::string> window_command_label(app::CommandCall& call) {
  auto it = call.args.find("label");
  // A missing label and an explicit null mean the same: the window the call came from.
  if (it == call.args.end() || it->is_null()) return call.window_label;
  if (!it->is_string()) {
    window_command_refuse(call, foundation::invalid_arg_rejection(app::command_request(call), "label",
                                                                  window_command_wrong_type(*it, "a string")));
    // Empty means the refusal has gone out already, so the caller must not reply again.
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Null covers two cases, a label of the wrong type and a label with no open window. Both have been
// refused by then, each with its own message, so callers just return.
GtkWindow* window_command_target(WebShell& shell, app::CommandCall& call) {
  auto label = window_command_label(call);
  if (!label) return nullptr;
  GtkWindow* window = shell.window_widget(*label);
  if (!window) window_command_refuse_text(call, "window not found: " + *label);
  return window;
}

// A number argument within [low, high], rounded to whole logical pixels.
std::optional<int> window_command_number(app::CommandCall& call, std::string_view key, double low, double high) {
  const auto request = app::command_request(call);
  auto value = foundation::arg_value(request, key);
  if (!value) {
    window_command_refuse(call, value.error());
    return std::nullopt;
  }
  // A number written as text, such as "12", is refused here and not converted.
  if (!value->is_number()) {
    window_command_refuse(
        call, foundation::invalid_arg_rejection(request, key, window_command_wrong_type(*value, "a number")));
    return std::nullopt;
  }
  const double number = value->get<double>();
  // Both bounds are allowed values. The test has to come before the conversion, since turning a
  // double that an int cannot hold into an int is undefined. It looks at the unrounded number:
  // with a lower bound of 1, 0.6 is refused although it would round to 1.
  if (!std::isfinite(number) || number < low || number > high) {
    window_command_refuse(call, foundation::invalid_arg_rejection(
                                    request, key, fmt::format("expected a number from {} to {}", low, high)));
    return std::nullopt;
  }
  // Halves round away from zero: 10.5 gives 11 and -10.5 gives -11.
  return static_cast<int>(std::lround(number));
}

Json window_point_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }
// The parameters are width, then height, though the keys are written the other way round; swapped
// arguments would compile without complaint.
Json window_size_json(int width, int height) { return Json{{"height", height}, {"width", width}}; }

// Null both for a window that has no GDK window yet (not realized) and for one that is hidden.
// Callers use it to choose between what is on the screen and what the toolkit has planned.
GdkWindow* shown_gdk_window(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && gdk_window_is_visible(gdk) ? gdk : nullptr;
}

// True when any of the given state bits is set. A window not yet realized has no state to read and
// counts as false; a hidden one that was realized is still asked.
bool window_in_state(GtkWindow* window, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & state) != 0;
}

// The window with its frame: the window manager's extents once shown, else the size and the
// position the toolkit will ask for.
GdkRectangle window_outer_rectangle(GtkWindow* window) {
  GdkRectangle frame{};
  if (GdkWindow* gdk = shown_gdk_window(window)) {
    // The extents are in root window coordinates and include the title bar and borders, which
    // gtk_window_get_size leaves out.
    gdk_window_get_frame_extents(gdk, &frame);
    return frame;
  }
  gtk_window_get_position(window, &frame.x, &frame.y);
  gtk_window_get_size(window, &frame.width, &frame.height);
  return frame;
}

// A null monitor becomes JSON null, so the lookups that may find none can be passed straight in.
// Positions and sizes are in logical pixels, not device pixels; scaleFactor is the ratio between
// the two.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  // The model may be unknown. The null is turned into JSON null below, because building a string
  // from a null pointer is undefined.
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", window_point_json(geometry.x, geometry.y)},
              {"scaleFactor", static_cast<double>(gdk_monitor_get_scale_factor(monitor))},
              {"size", window_size_json(geometry.width, geometry.height)},
              {"workArea",
               {{"position", window_point_json(work.x, work.y)}, {"size", window_size_json(work.width, work.height)}}}};
}

// Some displays name no primary monitor, Wayland ones among them, so the first in the list stands
// in. Null only when the display has no monitors at all.
GdkMonitor* primary_or_first_monitor(GdkDisplay* display) {
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

GdkMonitor* window_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // Only a window on the screen can be matched to a monitor; for a hidden one the primary monitor
  // is the answer.
  if (GdkWindow* gdk = shown_gdk_window(window)) return gdk_display_get_monitor_at_window(display, gdk);
  return primary_or_first_monitor(display);
}

// The monitor whose area holds the point, or none: the toolkit's own lookup answers the nearest.
GdkMonitor* monitor_holding(GdkDisplay* display, int x, int y) {
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // The left and top edges belong to the monitor, the right and bottom ones do not. With two
    // monitors 1920 wide side by side, x = 1919 is on the first and x = 1920 on the second, so no
    // point is claimed by both.
    if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) return monitor;
  }
  return nullptr;
}

// The area that every monitor's lies in.
GdkRectangle all_monitors_area(GdkDisplay* display) {
  GdkRectangle all{};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    // The first area is copied, not joined to the empty rectangle, which would pull the point 0,0
    // into the result: a lone 1920 wide monitor at x = 1920 would come out 3840 wide. Monitors of
    // 1920x1080 at 0,0 and 1280x1024 at 1920,0 give 3200x1080. Without monitors the area stays
    // empty.
    if (i == 0)
      all = area;
    else
      gdk_rectangle_union(&all, &area, &all);
  }
  return all;
}

// In root window coordinates. A display without a seat or a pointer gives 0,0, which cannot be
// told from a pointer in the corner.
std::pair<int, int> pointer_position(GdkDisplay* display) {
  int x = 0, y = 0;
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &x, &y);
  return {x, y};
}

// The pointer leads into the shell's own context, so it must not outlive the shell. Null when no
// configured window has this label.
const app::WindowConfig* window_config_of(WebShell& shell, std::string_view label) {
  for (const auto& config : shell.context().windows)
    if (config.label == label) return &config;
  return nullptr;
}

// The position policy acts only when the window is next shown: a window on the screen is moved
// to the middle of its monitor's work area (the screen without panels), frame included.
void center_on_work_area(GtkWindow* window) {
  if (!shown_gdk_window(window)) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  GdkMonitor* monitor = window_monitor(window);
  if (!monitor) return;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  const GdkRectangle outer = window_outer_rectangle(window);
  // The work area's own origin is added because panels and other monitors shift it. For a work
  // area of 1920x1040 at 0,40 and a frame of 800x600, the window goes to x = 0 + 1120 / 2 = 560
  // and y = 40 + 440 / 2 = 260. A frame larger than the work area sticks out equally on both
  // sides.
  gtk_window_move(window, work.x + (work.width - outer.width) / 2, work.y + (work.height - outer.height) / 2);
}

std::string current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  // There are no settings without a default screen; light is the answer then.
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // The name comes back as a copy that belongs to the caller, hence the g_free once it is in the
  // std::string. The closing nullptr ends the variable argument list and must stay last.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name ? name : "";
  g_free(name);
  // Lower case lets "-Dark" match as well. The parameter is an unsigned char because std::tolower
  // is undefined for the negative values a plain char may hold.
  std::transform(theme_name.begin(), theme_name.end(), theme_name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Either the preference or the theme's name is enough for dark. Only the end of the name counts:
  // "adwaita-dark" is dark, "dark-paper" is light.
  return prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with(":dark") ? "dark" : "light";
}

// Makes a handler from a plain query, so that finding the window and refusing a bad label are
// written once and the query never sees null. It takes a function pointer: the lambdas in the
// table must capture nothing and return exactly Json, which is why they spell out their return
// type.
WindowCommandHandler window_state_query(Json (*query)(GtkWindow*)) {
  return [query](WebShell& shell, app::CommandCall& call) {
    if (GtkWindow* w = window_command_target(shell, call)) window_command_answer(call, query(w));
  };
}

// Like window_state_query, but the window serves only to reach its display. A wrong label is
// therefore refused even though the answer does not depend on the window.
WindowCommandHandler display_query(Json (*query)(GdkDisplay*)) {
  return [query](WebShell& shell, app::CommandCall& call) {
    if (GtkWindow* w = window_command_target(shell, call))
      window_command_answer(call, query(gtk_widget_get_display(GTK_WIDGET(w))));
  };
}

// Notions of phone systems that a desktop window does not have.
WindowCommandHandler unsupported_here() {
  // Refuses without looking at the label, so the answer is the same for a window that does not
  // exist.
  return [](WebShell&, app::CommandCall& call) {
    window_command_refuse_text(call, call.name + ": unsupported on this platform");
  };
}

void set_window_position(WebShell& shell, app::CommandCall& call) {
  GtkWindow* w = window_command_target(shell, call);
  if (!w) return;
  // Both numbers are checked before the window is touched, so a bad y does not leave it moved
  // along x alone.
  const auto x = window_command_number(call, "x", -kWindowCoordinateLimit, kWindowCoordinateLimit);
  if (!x) return;
  const auto y = window_command_number(call, "y", -kWindowCoordinateLimit, kWindowCoordinateLimit);
  if (!y) return;
  // This is a request to the window manager, which may place the window elsewhere; the answer does
  // not wait for the outcome.
  gtk_window_move(w, *x, *y);
  window_command_answer(call, nullptr);
}

void set_window_size(WebShell& shell, app::CommandCall& call) {
  GtkWindow* w = window_command_target(shell, call);
  if (!w) return;
  // The lower bound is 1 because gtk_window_resize takes only sizes above zero.
  const auto width = window_command_number(call, "width", 1, kWindowCoordinateLimit);
  if (!width) return;
  const auto height = window_command_number(call, "height", 1, kWindowCoordinateLimit);
  if (!height) return;
  // Never below the window's minimum, whatever the window manager would allow.
  int min_width = 1, min_height = 1;
  // The configuration is kept by label while the target is a widget, so the labels are searched
  // for the one that leads to this widget. A window without a configuration keeps the minimum of
  // 1x1.
  for (const auto& label : shell.window_labels()) {
    if (shell.window_widget(label) != w) continue;
    if (const auto* config = window_config_of(shell, label)) {
      // Rounded up, so that a fractional minimum is still met: 479.5 becomes 480.
      min_width = static_cast<int>(std::ceil(config->min_width));
      min_height = static_cast<int>(std::ceil(config->min_height));
    }
  }
  // Nor beyond the screens together: the window's page is drawn into memory of its size, so a
  // page asking for a vast window would only exhaust the memory.
  const GdkRectangle screens = all_monitors_area(gtk_widget_get_display(GTK_WIDGET(w)));
  // The maximum is raised to the minimum where the screens are smaller, or no monitor is found,
  // because std::clamp is undefined when its lower bound exceeds the upper. On a 1280x720 screen
  // with a minimum height of 800, the maximum height is 800.
  const int max_width = std::max(screens.width, min_width), max_height = std::max(screens.height, min_height);
  // A size out of range is adjusted, not refused: with a minimum of 640x480 and one 1920x1080
  // screen, a request for 5000x300 gives 1920x480.
  gtk_window_resize(w, std::clamp(*width, min_width, max_width), std::clamp(*height, min_height, max_height));
  window_command_answer(call, nullptr);
}

// The setting reaches further than the window's edges: toggle_window_maximize and the
// is_maximizable query go by it too.
void set_window_resizable(WebShell& shell, app::CommandCall& call) {
  GtkWindow* w = window_command_target(shell, call);
  if (!w) return;
  auto value = foundation::arg_bool(app::command_request(call), "value");
  if (!value) return window_command_refuse(call, value.error());
  gtk_window_set_resizable(w, *value);
  window_command_answer(call, nullptr);
}

void toggle_window_maximize(WebShell& shell, app::CommandCall& call) {
  GtkWindow* w = window_command_target(shell, call);
  if (!w) return;
  // Only a resizable window can be maximized.
  if (gtk_window_get_resizable(w)) {
    // The state is read from the GDK window, so a window not yet realized counts as not maximized
    // and is asked to maximize.
    if (window_in_state(w, GDK_WINDOW_STATE_MAXIMIZED))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  }
  // A window that cannot be resized is left alone and the call still succeeds; the page gets no
  // sign that nothing changed.
  window_command_answer(call, nullptr);
}

// The window manager moves the window with the pointer until the button is let go, as a drag of
// its title bar does; a page calls it on a press in its own drag area.
void start_window_drag(WebShell& shell, app::CommandCall& call) {
  GtkWindow* w = window_command_target(shell, call);
  if (!w) return;
  // A move drag needs a window that is on the screen, as the window manager carries it out.
  if (!shown_gdk_window(w)) return window_command_refuse_text(call, call.name + ": the window is not shown");
  const auto [x, y] = pointer_position(gtk_widget_get_display(GTK_WIDGET(w)));
  // No GDK event is at hand here, so the pointer's present position and GDK_CURRENT_TIME stand for
  // those of the press. The call returns once the drag is handed over, and the page is answered
  // then, not when the button is let go.
  gtk_window_begin_move_drag(w, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  window_command_answer(call, nullptr);
}

void monitor_at_point(WebShell& shell, app::CommandCall& call) {
  GtkWindow* w = window_command_target(shell, call);
  if (!w) return;
  const auto x = window_command_number(call, "x", -kWindowCoordinateLimit, kWindowCoordinateLimit);
  if (!x) return;
  const auto y = window_command_number(call, "y", -kWindowCoordinateLimit, kWindowCoordinateLimit);
  if (!y) return;
  // A point that no monitor holds, such as one in a gap between two, is answered with null and not
  // refused.
  window_command_answer(call, monitor_json(monitor_holding(gtk_widget_get_display(GTK_WIDGET(w)), *x, *y)));
}

// Webviews: one per window, labelled as its window.
WebKitWebView* webview_command_target(WebShell& shell, app::CommandCall& call) {
  // The label is resolved as for windows, the calling window included, and the refusals read the
  // same; only the object returned differs.
  auto label = window_command_label(call);
  if (!label) return nullptr;
  WebKitWebView* view = shell.window_view(*label);
  if (!view) window_command_refuse_text(call, "window not found: " + *label);
  return view;
}

// The inspector runs any script in the page, the command channel's key included: only the tests'
// build of the program opens it.
void toggle_developer_tools(WebShell& shell, app::CommandCall& call) {
  // Asked before the target is resolved, so that with the tools off the refusal does not depend on
  // the label.
  if (!shell.developer_tools_allowed())
    return window_command_refuse_text(call, call.name + ": the developer tools are off in this build");
  WebKitWebView* view = webview_command_target(shell, call);
  if (!view) return;
  // WebKit offers the inspector only for views with this setting on, so it has to come before the
  // show.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The view asked for here is the inspector's own, not the page's. It is null while the inspector
  // is closed, which makes it the test for whether to close or to show.
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  window_command_answer(call, nullptr);
}

// Built on the first call and then shared unchanged. The keys are complete command names, prefix
// included, and are compared exactly; a new command needs only an entry here.
const std::map<std::string, WindowCommandHandler, std::less<>>& window_command_table() {
  static const std::map<std::string, WindowCommandHandler, std::less<>> table = {
      {"plugin:window|get_all_windows",
       [](WebShell& s, app::CommandCall& c) { window_command_answer(c, s.window_labels()); }},
      {"plugin:window|inner_position", window_state_query([](GtkWindow* w) -> Json {
         // The origin of the GDK window lies inside the frame the window manager draws, unlike
         // outer_position. For a hidden window both queries fall back to the same toolkit position
         // and so agree.
         int x = 0, y = 0;
         if (GdkWindow* gdk = shown_gdk_window(w))
           gdk_window_get_origin(gdk, &x, &y);
         else
           gtk_window_get_position(w, &x, &y);
         return window_point_json(x, y);
       })},
      {"plugin:window|outer_position", window_state_query([](GtkWindow* w) -> Json {
         const GdkRectangle outer = window_outer_rectangle(w);
         return window_point_json(outer.x, outer.y);
       })},
      {"plugin:window|outer_size", window_state_query([](GtkWindow* w) -> Json {
         const GdkRectangle outer = window_outer_rectangle(w);
         return window_size_json(outer.width, outer.height);
       })},
      {"plugin:window|is_always_on_top",
       window_state_query([](GtkWindow* w) -> Json { return window_in_state(w, GDK_WINDOW_STATE_ABOVE); })},
      {"plugin:window|is_fullscreen",
       window_state_query([](GtkWindow* w) -> Json { return window_in_state(w, GDK_WINDOW_STATE_FULLSCREEN); })},
      {"plugin:window|is_closable",
       window_state_query([](GtkWindow* w) -> Json { return gtk_window_get_deletable(w) != 0; })},
      {"plugin:window|is_decorated",
       window_state_query([](GtkWindow* w) -> Json { return gtk_window_get_decorated(w) != 0; })},
      {"plugin:window|is_resizable",
       window_state_query([](GtkWindow* w) -> Json { return gtk_window_get_resizable(w) != 0; })},
      {"plugin:window|is_maximizable",
       window_state_query([](GtkWindow* w) -> Json { return gtk_window_get_resizable(w) != 0; })},
      {"plugin:window|is_minimizable", window_state_query([](GtkWindow*) -> Json { return true; })},
      {"plugin:window|is_enabled",
       window_state_query([](GtkWindow* w) -> Json { return gtk_widget_is_sensitive(GTK_WIDGET(w)) != 0; })},
      {"plugin:window|scale_factor", window_state_query([](GtkWindow* w) -> Json {
         return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
       })},
      {"plugin:window|theme", window_state_query([](GtkWindow*) -> Json { return current_theme(); })},
      {"plugin:window|cursor_position", display_query([](GdkDisplay* d) -> Json {
         const auto [x, y] = pointer_position(d);
         return window_point_json(x, y);
       })},
      {"plugin:window|available_monitors", display_query([](GdkDisplay* d) -> Json {
         // Made an array from the start, so that a display without monitors answers with an empty
         // list and not with null.
         Json monitors = Json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
           monitors.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         return monitors;
       })},
      {"plugin:window|current_monitor",
       window_state_query([](GtkWindow* w) -> Json { return monitor_json(window_monitor(w)); })},
      {"plugin:window|primary_monitor",
       display_query([](GdkDisplay* d) -> Json { return monitor_json(primary_or_first_monitor(d)); })},
      {"plugin:window|monitor_from_point", monitor_at_point},
      {"plugin:window|set_position", set_window_position},
      {"plugin:window|set_size", set_window_size},
      {"plugin:window|set_resizable", set_window_resizable},
      {"plugin:window|internal_toggle_maximize", toggle_window_maximize},
      {"plugin:window|start_dragging", start_window_drag},
      {"plugin:window|center",
       [](WebShell& s, app::CommandCall& c) {
         if (GtkWindow* w = window_command_target(s, c)) {
           center_on_work_area(w);
           window_command_answer(c, nullptr);
         }
       }},
      {"plugin:window|activity_name", unsupported_here()},
      {"plugin:window|scene_identifier", unsupported_here()},
      {"plugin:webview|get_all_webviews",
       [](WebShell& s, app::CommandCall& c) {
         Json views = Json::array();
         // A window holds one web view under its own label, so the same text fills both fields.
         for (const auto& label : s.window_labels()) views.push_back(Json{{"label", label}, {"windowLabel", label}});
         window_command_answer(c, views);
       }},
      {"plugin:webview|webview_position",
       [](WebShell& s, app::CommandCall& c) {
         WebKitWebView* view = webview_command_target(s, c);
         if (!view) return;
         int x = 0, y = 0;
         GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
         // The position is relative to the top-level window, not to the screen. The translation
         // fails while the widgets are not realized, and then 0,0 is answered.
         if (!gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &x, &y)) x = y = 0;
         window_command_answer(c, window_point_json(x, y));
       }},
      {"plugin:webview|webview_size",
       [](WebShell& s, app::CommandCall& c) {
         WebKitWebView* view = webview_command_target(s, c);
         if (!view) return;
         // This is the size the last layout gave the view, so before the first layout it says
         // nothing about the page's later size.
         window_command_answer(c, window_size_json(gtk_widget_get_allocated_width(GTK_WIDGET(view)),
                                                   gtk_widget_get_allocated_height(GTK_WIDGET(view))));
       }},
      {"plugin:webview|internal_toggle_devtools", toggle_developer_tools},
  };
  return table;
}

}  // namespace

// False means the name is not in the table: the call is untouched and unanswered, and the caller
// still has to deal with it. True means a handler ran and replied, be it with a result or a
// refusal, so the call must not be answered again.
bool run_window_command(WebShell& shell, app::CommandCall& call) {
  const auto& table = window_command_table();
  auto it = table.find(call.name);
  if (it == table.end()) return false;
  it->second(shell, call);
  return true;
}

}  // namespace zorvik::desktop
