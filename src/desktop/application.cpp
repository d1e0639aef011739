#include "desktop/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_windows.h"
#include "app/application.h"
#include "app/channel_table.h"
#include "app/command_router.h"
#include "app/setup.h"
#include "app/tool_table.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "core/browser/browser_session.h"
#include "core/foundation/desktop_stage.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "core/ipc/ipc_shell.h"
#include "core/ipc/local_ipc_publish.h"
#include "core/setup/config_diagnostics.h"
#include "core/setup/legacy_containment.h"
#include "core/setup/legacy_dist_repair.h"
#include "core/setup/self_check.h"
#include "core/setup/updates.h"
#include "desktop/app_commands.h"
#include "desktop/global_shortcuts.h"
#include "desktop/main_thread.h"
#include "desktop/overlay_conversation.h"
#include "desktop/overlay_stage.h"
#include "desktop/tray.h"
#include "desktop/web_shell.h"
#include "platform/runtime.h"
#include "platform/single_instance.h"
#include "platform/sized_thread.h"
#include "platform/startup_timing.h"
#include "platform/system.h"

extern "C" void zorvik_register_resource(void);

namespace zorvik::desktop {

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
bool started_by_webdriver() {
  auto server = platform::env_var("WEBKIT_INSPECTOR_SERVER");
  return server && server->starts_with("127.0.0.1:");
}
}  // namespace test_seams
#endif

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void stop_start(const std::string& message, int code) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Pages may be driven by a WebDriver session only in the tests' build of the program, when the
// driver started this process.
bool automation_requested() {
#ifdef ZORVIK_TEST_SEAMS
  if (test_seams::started_by_webdriver()) return true;
#endif
  // Otherwise no remote inspector may be opened on the pages.
  platform::unset_env_var("WEBKIT_INSPECTOR_SERVER");
  platform::unset_env_var("WEBKIT_INSPECTOR_HTTP_SERVER");
  return false;
}

// The pages' events as the command bodies send them.
foundation::EventSink app_events(const std::weak_ptr<foundation::AppShell>& weak) {
  return [weak](std::string_view event, const Json& payload) -> Result<void> {
    auto app = weak.lock();
    if (!app) return fail(tool_error_new("event_failed", "the application has ended"));
    return app::emit_app_event(*app, event, json_text(payload));
  };
}

app::TrayOutcome make_tray(const foundation::AppHandle& app, std::unique_ptr<Tray>& keep) {
  GBytes* png = g_resources_lookup_data("/zorvik/shell/tray.png", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!png) {
    diagnostic_line("tray", "failed to load tray icon: the image is missing from the build");
    return app::TrayOutcome::image_invalid;
  }
  if (auto decoded = decode_tray_image(png); !decoded) {
    diagnostic_line("tray", "failed to load tray icon: " + decoded.error().message);
    g_bytes_unref(png);
    return app::TrayOutcome::image_invalid;
  }
  std::weak_ptr<foundation::AppShell> weak = app;
  TrayOptions options{"quillmere-tray", "Quillmere", "Show Quillmere",
                      [weak](const app::TrayEvent& event) {
                        if (auto shell = weak.lock()) app::on_tray_click(*shell, event);
                      },
                      // The emergency stop stays within reach while the overlay is hidden.
                      "Stop all", [weak] { (void)foundation::input_halt_engage(app_events(weak)); }};
  auto tray = build_tray(png, std::move(options));
  g_bytes_unref(png);
  if (!tray) {
    diagnostic_line("tray", "failed to build tray icon: " + tray.error().message +
                                ". Overlay is still reachable via the global hotkey and zorvik-studio:// deep link.");
    return app::TrayOutcome::failed_to_build;
  }
  keep = std::move(*tray);
  register_tray("quillmere-tray", keep.get());
  return app::TrayOutcome::built;
}

void register_shortcuts() {
  for (const char* text : {"CmdOrCtrl+Backslash", "Alt+Space", app::kStopAllShortcut}) {
    auto shortcut = app::parse_shortcut(text);
    Result<void> registered =
        shortcut ? register_global_shortcut(*shortcut) : fail(tool_error_invalid_args("the shortcut does not parse"));
    if (registered) {
      diagnostic_line("shortcut", std::string("registered ") + text);
    } else {
      diagnostic_line("shortcut", std::string("FAILED to register ") + text + ": " + registered.error().message +
                                      ". The overlay can still be summoned via the wizard button, /summon IPC, or the "
                                      "zorvik-studio://summon deep link.");
    }
  }
}

// What the loopback endpoint's connection threads ask of the shell, through the handle.
class EndpointShell final : public ipc::IpcShell {
 public:
  explicit EndpointShell(std::weak_ptr<foundation::AppShell> app) : app_(std::move(app)) {}
  void summon_overlay() override {
    if (auto app = app_.lock()) app::summon_overlay(*app);
  }
  void hide_overlay() override {
    if (auto app = app_.lock()) {
      if (auto overlay = app::find_window(*app, app::kOverlayLabel)) (void)overlay->hide();
    }
  }
  bool emit_app_event(std::string_view event, const Json& payload) override {
    auto app = app_.lock();
    return app && app::emit_app_event(*app, event, json_text(payload)).has_value();
  }

 private:
  std::weak_ptr<foundation::AppShell> app_;
};

// The endpoint lives as long as the process; set on the main thread during setup.
std::optional<ipc::LocalIpcEndpoint>& loopback_endpoint() {
  static auto* endpoint = new std::optional<ipc::LocalIpcEndpoint>;  // never torn down under its threads
  return *endpoint;
}

// Publishes the endpoint and starts its listener, which serves until the process ends.
void publish_loopback_endpoint(const std::weak_ptr<foundation::AppShell>& app) {
  auto started = ipc::start_local_ipc_endpoint(std::make_shared<EndpointShell>(app));
  if (started) loopback_endpoint() = std::move(*started);
}

// A normal end takes the endpoint file with it, so that nothing points at the port afterwards.
void withdraw_loopback_endpoint() {
  if (!loopback_endpoint()) return;
  if (auto withdrawn = ipc::withdraw_local_ipc_endpoint(*loopback_endpoint()); !withdrawn)
    diagnostic_line("local-ipc", "could not remove the endpoint file: " + withdrawn.error().message);
}

// A termination request (a session ending, `kill`) ends the event loop like the last window
// closing does, so the normal end runs.
gboolean quit_on_signal(gpointer data) {
  static_cast<WebShell*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

// True only when the account credential is stored; a failed read counts as none, silently.
bool probe_account_credentials() {
  auto credential = foundation::read_bearer_credential();
  return credential && credential->has_value();
}

// Second starts reach the running instance through the instance socket, on a thread of their own.
void serve_second_starts(platform::InstanceServer server, std::weak_ptr<foundation::AppShell> weak) {
  auto thread = platform::start_named_thread(
      "zorvik-instance",
      [server = std::make_shared<platform::InstanceServer>(std::move(server)), weak](std::stop_token stop) {
        while (auto message = server->next_message(stop)) {
          auto parsed = parse_json_strict(*message);
          if (!parsed || !parsed->is_object()) continue;
          std::vector<std::string> args;
          if (auto it = parsed->find("args"); it != parsed->end() && it->is_array())
            for (const auto& a : *it)
              if (a.is_string()) args.push_back(a.get<std::string>());
          std::string cwd;
          if (auto it = parsed->find("cwd"); it != parsed->end() && it->is_string()) cwd = it->get<std::string>();
          post_to_main([weak, args = std::move(args), cwd = std::move(cwd)] {
            if (auto app = weak.lock()) app::on_second_instance(*app, args, cwd);
          });
        }
      });
  if (thread)
    thread->detach();
  else
    diagnostic_line("single-instance", "could not start the listener thread; second starts will not be handed over");
}

}  // namespace

void run_application(const std::vector<std::string>& args) {
  const bool demo = app::is_demo_mode(foundation::demo_setting(), args);
  const bool automation = automation_requested();
  set_web_engine_environment();
  // A release installed while this runs starts as a restart does: without the deep links this
  // start routes.
  setup::set_update_relaunch_arguments(restart_arguments(args));

  // The shell's builder: the display first, so that a start without one changes nothing.
  if (!gtk_init_check(nullptr, nullptr))
    stop_start("error while building zorvik studio: cannot open the display (is DISPLAY set?)", app::kExitStartFailed);
  mark_main_thread();
  zorvik_register_resource();
  platform::startup_mark("display opened");

  // Single instance: a second start hands its arguments over and ends here.
  const auto folder = foundation::data_dir();
  if (!folder)
    stop_start("error while building zorvik studio: neither HOME nor USERPROFILE set", app::kExitStartFailed);
  auto claim = platform::claim_single_instance(*folder);
  if (!claim) stop_start("error while building zorvik studio: " + claim.error().message, app::kExitStartFailed);
  if (!claim->server) {
    const std::string message = json_text(Json{{"args", args}, {"cwd", current_dir()}});
    if (auto sent = platform::hand_over_to_running_instance(*folder, message); !sent)
      stop_start("zorvik-studio: could not hand over to the running instance: " + sent.error().message, 1);
    stop_start("zorvik-studio: handed over to the running instance", 0);
  }
  platform::startup_mark("single instance claimed");

  // The compiled-in configuration, made on a thread with a large stack.
  std::optional<app::AppContext> context;
  auto made =
      platform::run_on_sized_thread(kContextStack, "zorvik-context", [&] { context = app::build_app_context(); });
  if (!made) stop_start("unable to create thread with 8MiB stack: " + made.error().message, app::kExitStartFailed);
  if (!context) stop_start("the generated context failed during creation", app::kExitStartFailed);
  platform::startup_mark("configuration built");

  // The channels' rows start from commands and start-up tasks: the runtime is among the services
  // before the first of them.
  foundation::ProgramServices& services = app::program_services();
  app::ProgramChannels channel_rows(services);

  ShellOptions options;
  options.context = std::move(*context);
  // The overlay's turns are recorded as they pass, so that a page loaded again (after its web
  // process ended) can show the conversation it lost.
  auto conversation = std::make_shared<OverlayConversation>();
  options.command_handler = [conversation, services = &services](app::CommandCall call) {
    call.services = services;
    conversation->observe(call);
    return app::route_app_command(std::move(call));
  };
  options.automation = automation;
#ifdef ZORVIK_TEST_SEAMS
  options.developer_tools = true;
#endif
  // The overlay steps aside for the tools that type, point or look at the screen.
  auto stage = std::make_shared<OverlayStage>();
  options.before_forward = [stage](std::string_view label) {
    if (label == app::kOverlayLabel) stage->remember_front();
  };
  auto app = WebShell::create(std::move(options));
  if (!app)
    stop_start("error while building zorvik studio: the web view shell could not be created", app::kExitStartFailed);
  app->listen(kConversationRequestEvent, [conversation, weak_shell = std::weak_ptr<WebShell>(app)](const std::string&) {
    auto shell = weak_shell.lock();
    if (!shell) return;
    Json record = conversation->snapshot();
    const auto& turns = record["turns"];
    if (!turns.empty()) {
      const auto running =
          std::count_if(turns.begin(), turns.end(), [](const Json& t) { return t["state"] == "running"; });
      diagnostic_line("shell", fmt::format("a page asked for the overlay's conversation: {} turns, {} still running",
                                           turns.size(), running));
    }
    (void)shell->emit(kConversationEvent, json_text(record));
  });

  stage->attach(app);
  foundation::set_desktop_stage({[stage] { stage->step_aside(); }, [stage] { stage->approval_waiting(); }});
  app->listen(std::string(kConversationEvent.name()), [stage](const std::string& payload) {
    auto record = parse_json_strict(payload);
    if (!record || !record->is_object() || !record->contains("turns") || !(*record)["turns"].is_array()) return;
    const auto& turns = (*record)["turns"];
    if (std::any_of(turns.begin(), turns.end(), [](const Json& t) { return t.value("state", "") != "running"; }))
      stage->turn_ended();
  });
  platform::startup_mark("shell created");
  std::weak_ptr<foundation::AppShell> weak = app;
  serve_second_starts(std::move(*claim->server), weak);
  init_global_shortcuts([weak](const app::Shortcut& shortcut, app::ShortcutState state) {
    if (auto shell = weak.lock()) app::handle_global_shortcut(*shell, shortcut, state);
  });

  static std::unique_ptr<Tray> tray;  // lives as long as the process
  post_to_main([app, demo, args, stage, rows = &channel_rows] {
    app->create_windows();
    platform::startup_mark("windows created");
    app::SetupSteps steps;
    steps.tray = [app, stage] {
      const auto outcome = make_tray(app, tray);
      stage->set_tray(tray.get());
      return outcome;
    };
    steps.global_shortcuts = register_shortcuts;
    steps.credential_probe = probe_account_credentials;
    steps.scheduled_tasks = app::start_scheduled_task_loop;
    steps.startup_bootstrap = [app] { app::start_startup_bootstrap(app); };
    steps.orchestrator = [app] { app::start_orchestrator(app); };
    steps.loopback_endpoint = [weak = std::weak_ptr<foundation::AppShell>(app)] { publish_loopback_endpoint(weak); };
    steps.profile_exists = app::profile_names_user;
    steps.self_check = app::start_self_check_after_bootstrap;
    steps.adaptation_miner = app::start_adaptation_miner;
    steps.legacy_discovery = [] { setup::discover_legacy_runtime().detach(); };
    steps.legacy_containment = [rows] { setup::contain_legacy_gateway(rows).detach(); };
    steps.history_snapshot = app::start_history_snapshot;
    steps.auto_update = [app] { app::start_auto_update(app); };
    steps.config_snapshot = setup::send_startup_config_snapshot;
    steps.channels = rows;
    if (auto ok = app::setup_application(app, demo, steps); !ok)
      stop_start("error while running zorvik studio setup: " + ok.error().message, 1);
    platform::startup_mark("start-up sequence done");
    // A deep link this process was started with is routed once the router is installed.
    if (args.size() == 2 && app::is_app_deep_link_scheme(args[1]) && app::parse_deep_link(args[1]))
      (void)app->emit("deep-link://new-url", json_text(Json::array({args[1]})));
  });
  g_unix_signal_add(SIGTERM, quit_on_signal, app.get());
  g_unix_signal_add(SIGINT, quit_on_signal, app.get());
  gtk_main();
  foundation::set_desktop_stage({});
  app::stop_scheduled_task_loop();
  app::stop_adaptation_miner();
  channel_rows.close();
  app::stop_channel_adapters(&channel_rows);
  app::stop_orchestrator();
  app::stop_ledger_checkpoints();
  // The managed browser's group ends with the application, not only by its parent-death signal.
  browser::release_stored_browser_session();
  withdraw_loopback_endpoint();
  if (app->restart_requested()) restart_in_place(args);
  std::fflush(nullptr);
  std::_Exit(app->exit_code());
}

}  // namespace zorvik::desktop
