// The routing of outside stimuli to the windows: deep links, the two global shortcuts, wizard
// routes, tray clicks and second starts, seen through a recording shell.
#include <gtest/gtest.h>

#include "app/app_windows.h"
#include "app/application.h"
#include "app/fake_shell.h"
#include "core/agent/bootstrap.h"
#include "core/agent/orchestrator.h"
#include "core/foundation/device_rotation.h"
#include "core/foundation/input_halt.h"
#include "core/voice/voice_session.h"
#include "platform/startup_timing.h"

namespace zorvik::test {
namespace {

using app::Shortcut;
using app::ShortcutState;
using Ops = std::vector<std::string>;
using Events = std::vector<std::pair<std::string, std::string>>;

const Ops kSummon = {"overlay.unminimize", "overlay.show", "overlay.set_focus"};

struct DeepLinkCase {
  const char* name;
  std::string payload;
  Ops ops;
  Events events;
};

void PrintTo(const DeepLinkCase& c, std::ostream* out) { *out << c.name; }

class DeepLinkTest : public ::testing::TestWithParam<DeepLinkCase> {};

TEST_P(DeepLinkTest, RoutesEachUrl) {
  const auto& c = GetParam();
  auto shell = std::make_shared<FakeShell>();
  app::handle_deep_link_url(*shell, c.payload);
  EXPECT_EQ(shell->ops, c.ops);
  EXPECT_EQ(shell->events, c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeepLinkTest,
    ::testing::Values(
        DeepLinkCase{"Summon", R"(["zorvik-studio://summon"])", kSummon, {}},
        DeepLinkCase{"SummonThenHide",
                     R"(["zorvik://summon","zorvik-studio://hide"])",
                     {"overlay.unminimize", "overlay.show", "overlay.set_focus", "overlay.hide"},
                     {}},
        DeepLinkCase{"PathRouteWithoutHost",
                     R"(["zorvik-studio:///wizard"])",
                     {"wizard.unminimize", "wizard.show", "wizard.set_focus"},
                     {}},
        DeepLinkCase{"NoAuthorityPathIsTheRoute",
                     R"(["zorvik:summon","zorvik-studio:/hide"])",
                     {"overlay.unminimize", "overlay.show", "overlay.set_focus", "overlay.hide"},
                     {}},
        DeepLinkCase{"NoAuthoritySendReadsItsQuery",
                     R"(["zorvik:send?text=hi#top"])",
                     kSummon,
                     {{"zorvik:deep-link-send", R"({"ownerAuthenticated":false,"source":"deep-link","text":"hi"})"}}},
        DeepLinkCase{"NoAuthorityUnknownKeepsTheText",
                     R"(["zorvik:Summon/x"])",
                     {},
                     {{"zorvik:deep-link-unknown", R"({"route":"Summon/x","url":"zorvik:Summon/x"})"}}},
        DeepLinkCase{"CapitalHostIsUnknown",
                     R"(["zorvik-studio://SUMMON"])",
                     {},
                     {{"zorvik:deep-link-unknown", R"({"route":"SUMMON","url":"zorvik-studio://SUMMON"})"}}},
        DeepLinkCase{"SendDecodesFormText",
                     R"(["zorvik-studio://send?text=a+b%21"])",
                     kSummon,
                     {{"zorvik:deep-link-send", R"({"ownerAuthenticated":false,"source":"deep-link","text":"a b!"})"}}},
        DeepLinkCase{
            "SendKeepsATypedBlank",
            R"(["zorvik-studio://send?text=hello world"])",
            kSummon,
            {{"zorvik:deep-link-send", R"({"ownerAuthenticated":false,"source":"deep-link","text":"hello world"})"}}},
        DeepLinkCase{"SendTakesFirstTextOnly", R"(["zorvik-studio://send?text=&text=hi"])", {}, {}},
        DeepLinkCase{"SendWithoutQuery", R"(["zorvik-studio://send"])", {}, {}},
        DeepLinkCase{"SendInvalidUtf8Replaced",
                     R"(["zorvik://send?x=1&text=%FFok"])",
                     kSummon,
                     {{"zorvik:deep-link-send",
                       "{\"ownerAuthenticated\":false,\"source\":\"deep-link\",\"text\":\"\xEF\xBF\xBDok\"}"}}},
        DeepLinkCase{"NotAnArrayIgnored", R"("zorvik-studio://summon")", {}, {}},
        DeepLinkCase{"OneBadElementIgnoresAll", R"(["zorvik-studio://summon", 5])", {}, {}},
        DeepLinkCase{"NotJsonIgnored", "[", {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// The setup's window is closed once the setup is done; the link and Settings make it again.
TEST(Wizard, AClosedSetupWindowIsMadeAgainByTheLinkAndBySettings) {
  auto shell = std::make_shared<FakeShell>();
  shell->windows["wizard"].exists = false;
  app::handle_deep_link_url(*shell, R"(["zorvik-studio://wizard"])");
  EXPECT_EQ(shell->ops, (Ops{"wizard.made", "wizard.unminimize", "wizard.show", "wizard.set_focus"}));
  EXPECT_TRUE(shell->events.empty());

  shell->ops.clear();
  shell->windows["wizard"].exists = false;
  app::on_reopen_wizard(*shell, R"({"route":"personalize"})");
  EXPECT_EQ(shell->ops, (Ops{"wizard.made", "wizard.show", "wizard.set_focus"}));
  EXPECT_EQ(shell->events, (Events{{"zorvik:wizard-route", R"({"route":"personalize"})"}}));
  EXPECT_TRUE(shell->windows["wizard"].exists);
}

// What the shell raises itself is never taken from a page; what the pages raise still is. The
// shell's events are those declared as such wherever they are raised; one declared here, in a
// place no list names, is refused at once, a family by its prefix.
TEST(ShellEvents, OnlyThePagesOwnEventsMayComeFromAPage) {
  for (std::string_view shell_event :
       {std::string_view("deep-link://new-url"), std::string_view(app::kDeepLinkSendEvent),
        std::string_view(app::kDeepLinkUnknownEvent), std::string_view(app::kHotkeySummonEvent),
        std::string_view(app::kVoicePushToTalkEvent), std::string_view(app::kWizardRouteEvent),
        std::string_view("tray://click"), std::string_view(foundation::kInputHaltedEvent),
        std::string_view(agent::kTaskHandoffEvent), std::string_view(agent::kBootstrapProgressEvent),
        std::string_view(voice::kVoiceEventName), std::string_view(foundation::kRotationCommittedEvent)})
    EXPECT_TRUE(app::event_raised_by_shell(shell_event)) << shell_event;
  for (std::string_view page_event :
       {std::string_view("zorvik:reopen-wizard"), std::string_view("zorvik:overlay-conversation-request"),
        std::string_view(platform::kStartupFirstPaintEvent), std::string_view("zorvik:to-one"),
        std::string_view("zorvik:deep-link-sender"), std::string_view("zorvik:new-shell-news"),
        std::string_view("zorvik:later.news")})
    EXPECT_FALSE(app::event_raised_by_shell(page_event)) << page_event;

  static const foundation::ShellEvent declared_here{"zorvik:new-shell-news"};
  static const foundation::ShellEvent family_here{"zorvik:later.", foundation::ShellEvent::Family};
  EXPECT_TRUE(app::event_raised_by_shell(declared_here));
  EXPECT_TRUE(app::event_raised_by_shell("zorvik:later.news"));
  EXPECT_FALSE(app::event_raised_by_shell("zorvik:new-shell-news-2")) << "a name, not a prefix";
}

TEST(DeepLink, FormValueDecoding) {
  EXPECT_EQ(app::form_value("a=1&text=x%20y+z", "text"), "x y z");
  EXPECT_EQ(app::form_value("te%78t=named", "text"), "named");
  EXPECT_EQ(app::form_value("text", "text"), "");
  EXPECT_EQ(app::form_value("other=1", "text"), std::nullopt);
  EXPECT_EQ(app::form_value("text=100%", "text"), "100%");
}

TEST(Shortcut, TextsAndParsing) {
  EXPECT_EQ(app::shortcut_text(*app::parse_shortcut("CmdOrCtrl+Backslash")), "control+Backslash");
  EXPECT_EQ(app::shortcut_text(*app::parse_shortcut("Alt+Space")), "alt+Space");
  EXPECT_EQ(app::shortcut_text(*app::parse_shortcut("Super+Alt+Shift+Control+K")), "shift+control+alt+super+KeyK");
  EXPECT_FALSE(app::parse_shortcut("Hyper+Space"));
  EXPECT_FALSE(app::parse_shortcut("Alt+"));
}

const Shortcut kSummonKey{app::kControl, "Backslash"};
const Shortcut kTalkKey{app::kAlt, "Space"};

TEST(Shortcut, SummonBringsForwardThenHides) {
  auto shell = std::make_shared<FakeShell>();
  shell->windows["overlay"].visible = true;  // visible, but another window has the focus
  app::handle_global_shortcut(*shell, kSummonKey, ShortcutState::pressed);
  EXPECT_EQ(shell->ops, (Ops{"overlay.unminimize", "overlay.show", "overlay.set_focus"}));
  shell->ops.clear();
  app::handle_global_shortcut(*shell, kSummonKey, ShortcutState::pressed);
  EXPECT_EQ(shell->ops, (Ops{"overlay.hide"}));
  EXPECT_EQ(shell->events, (Events{{"zorvik:hotkey-summon", "\"control+Backslash\""},
                                   {"zorvik:hotkey-summon", "\"control+Backslash\""}}));
}

TEST(Shortcut, SummonReleaseDoesNothingAndFailedFocusQueryShows) {
  auto shell = std::make_shared<FakeShell>();
  app::handle_global_shortcut(*shell, kSummonKey, ShortcutState::released);
  EXPECT_TRUE(shell->ops.empty());
  EXPECT_TRUE(shell->events.empty());
  shell->windows["overlay"] = {.visible = true, .focused = true, .focus_query_fails = true};
  app::handle_global_shortcut(*shell, kSummonKey, ShortcutState::pressed);
  EXPECT_EQ(shell->ops, kSummon);
}

TEST(Shortcut, SummonWithoutOverlayStillSendsEvent) {
  auto shell = std::make_shared<FakeShell>();
  shell->windows["overlay"].exists = false;
  app::handle_global_shortcut(*shell, kSummonKey, ShortcutState::pressed);
  EXPECT_EQ(shell->events.size(), 1u);
}

TEST(Shortcut, PushToTalkPhases) {
  auto shell = std::make_shared<FakeShell>();
  app::handle_global_shortcut(*shell, kTalkKey, ShortcutState::pressed);  // hidden overlay: shown, focused
  EXPECT_EQ(shell->ops, (Ops{"overlay.show", "overlay.set_focus"}));
  shell->ops.clear();
  app::handle_global_shortcut(*shell, kTalkKey, ShortcutState::pressed);  // visible: no window change
  app::handle_global_shortcut(*shell, kTalkKey, ShortcutState::released);
  EXPECT_TRUE(shell->ops.empty());
  EXPECT_EQ(shell->events, (Events{{"zorvik:voice-pth", R"({"phase":"pressed","shortcut":"alt+Space"})"},
                                   {"zorvik:voice-pth", R"({"phase":"pressed","shortcut":"alt+Space"})"},
                                   {"zorvik:voice-pth", R"({"phase":"released","shortcut":"alt+Space"})"}}));
}

// The stop's shortcut engages the halt as the overlay's STOP ALL does, on the press only, and
// touches no window: the overlay may be hidden over the owner's work.
TEST(Shortcut, StopAllEngagesTheHaltWithoutTouchingAWindow) {
  const auto stop = app::parse_shortcut(app::kStopAllShortcut);
  ASSERT_TRUE(stop);
  EXPECT_EQ(app::shortcut_text(*stop), "shift+control+Escape");
  auto shell = std::make_shared<FakeShell>();
  app::handle_global_shortcut(*shell, *stop, ShortcutState::released);
  EXPECT_FALSE(foundation::is_input_halted());
  app::handle_global_shortcut(*shell, *stop, ShortcutState::pressed);
  EXPECT_TRUE(foundation::is_input_halted());
  EXPECT_EQ(foundation::input_halt_status().reason, "you pressed STOP ALL");
  EXPECT_TRUE(shell->ops.empty());
  EXPECT_EQ(shell->events, (Events{{"zorvik:input-halted", "true"}}));
  foundation::input_halt_release(nullptr);
}

TEST(Shortcut, OtherShortcutIgnored) {
  auto shell = std::make_shared<FakeShell>();
  app::handle_global_shortcut(*shell, Shortcut{app::kControl, "KeyK"}, ShortcutState::pressed);
  EXPECT_TRUE(shell->ops.empty());
  EXPECT_TRUE(shell->events.empty());
}

TEST(Wizard, ReopenRoutes) {
  struct Case {
    std::string payload, route;
  };
  for (const auto& c :
       {Case{R"({"route":"personalize"})", "personalize"}, Case{R"({"route":""})", ""}, Case{"null", "perms"},
        Case{"not json", "perms"}, Case{R"({"route":5})", "perms"}, Case{"", "perms"}}) {
    auto shell = std::make_shared<FakeShell>();
    shell->windows["overlay"].visible = true;
    app::on_reopen_wizard(*shell, c.payload);
    EXPECT_EQ(shell->ops, (Ops{"wizard.show", "wizard.set_focus"})) << c.payload;
    EXPECT_EQ(shell->events, (Events{{"zorvik:wizard-route", "{\"route\":\"" + c.route + "\"}"}})) << c.payload;
    EXPECT_TRUE(shell->windows["overlay"].visible);
  }
}

TEST(Wizard, OpenAtRouteHidesOverlayEvenWithoutWizard) {
  auto shell = std::make_shared<FakeShell>();
  app::open_wizard_at_route(*shell, "personalize");
  EXPECT_EQ(shell->ops, (Ops{"wizard.show", "wizard.set_focus", "overlay.hide"}));
  EXPECT_EQ(shell->events, (Events{{"zorvik:wizard-route", R"({"route":"personalize"})"}}));
  shell->ops.clear();
  shell->events.clear();
  shell->windows["wizard"].exists = false;
  app::open_wizard_at_route(*shell, "");
  EXPECT_EQ(shell->ops, (Ops{"overlay.hide"}));
  EXPECT_TRUE(shell->events.empty());
}

TEST(Tray, OnlyLeftReleaseSummons) {
  using app::TrayButton;
  using app::TrayButtonState;
  using app::TrayEventKind;
  auto shell = std::make_shared<FakeShell>();
  for (const auto& e : {app::TrayEvent{TrayEventKind::click, TrayButton::right, TrayButtonState::up},
                        app::TrayEvent{TrayEventKind::click, TrayButton::left, TrayButtonState::down},
                        app::TrayEvent{TrayEventKind::double_click, TrayButton::left, TrayButtonState::up},
                        app::TrayEvent{TrayEventKind::enter, TrayButton::left, TrayButtonState::up}})
    app::on_tray_click(*shell, e);
  EXPECT_TRUE(shell->ops.empty());
  app::on_tray_click(*shell, {TrayEventKind::click, TrayButton::left, TrayButtonState::up});
  EXPECT_EQ(shell->ops, kSummon);
}

TEST(SecondStart, RoutesLoneDeepLinkBeforeSummoning) {
  auto shell = std::make_shared<FakeShell>();
  shell->listen("deep-link://new-url", [&](const std::string& p) { app::handle_deep_link_url(*shell, p); });
  app::on_second_instance(*shell, {"/usr/bin/zorvik-studio", "zorvik-studio://send?text=hello"}, "/");
  EXPECT_EQ(shell->ops, (Ops{"overlay.unminimize", "overlay.show", "overlay.set_focus", "overlay.unminimize",
                             "overlay.show", "overlay.set_focus"}));
  ASSERT_EQ(shell->events.size(), 2u);
  EXPECT_EQ(shell->events[1].first, "zorvik:deep-link-send");
  EXPECT_EQ(shell->events[1].second, R"({"ownerAuthenticated":false,"source":"deep-link","text":"hello"})");
}

TEST(SecondStart, OtherArgumentListsOnlySummon) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"zs"},
                                                                {"zs", "--demo"},
                                                                {"zs", "https://example.test/summon"},
                                                                {"zs", "zorvik://hide", "zorvik://summon"}}) {
    auto shell = std::make_shared<FakeShell>();
    app::on_second_instance(*shell, args, "/");
    EXPECT_EQ(shell->ops, kSummon);
    EXPECT_TRUE(shell->events.empty());
  }
}

TEST(DemoMode, VariableAndArgument) {
  EXPECT_TRUE(app::is_demo_mode("1", {"zs"}));
  EXPECT_TRUE(app::is_demo_mode("true", {"zs", "--demo"}));
  EXPECT_TRUE(app::is_demo_mode(std::nullopt, {"--demo"}));  // the program path is examined too
  EXPECT_FALSE(app::is_demo_mode(std::nullopt, {"zs", "--demo-x", "--DEMO"}));
  EXPECT_FALSE(app::is_demo_mode(" 1", {"zs"}));
  EXPECT_FALSE(app::is_demo_mode("", {"zs"}));
}

}  // namespace
}  // namespace zorvik::test
