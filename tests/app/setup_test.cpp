// The setup step's order of effects and the first-window decision, through a recording shell.
#include <gtest/gtest.h>

#include <fstream>

#include "app/fake_shell.h"
#include "app/setup.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using Ops = std::vector<std::string>;
using Events = std::vector<std::pair<std::string, std::string>>;

struct FirstWindowCase {
  const char* name;
  bool demo;
  bool credentials;
  bool profile;
  Ops ops;
  Events events;
  bool profile_asked;
};

void PrintTo(const FirstWindowCase& c, std::ostream* out) { *out << c.name; }

class FirstWindowTest : public ::testing::TestWithParam<FirstWindowCase> {};

TEST_P(FirstWindowTest, OpensTheRightWindow) {
  const auto& c = GetParam();
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  auto shell = std::make_shared<FakeShell>();
  bool asked = false;
  app::SetupSteps steps;
  steps.credential_probe = [&] { return c.credentials; };
  steps.profile_exists = [&] {
    asked = true;
    return c.profile;
  };
  ASSERT_TRUE(app::setup_application(shell, c.demo, steps));
  EXPECT_EQ(shell->ops, c.ops);
  EXPECT_EQ(shell->events, c.events);
  EXPECT_EQ(asked, c.profile_asked);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".zorvik-studio" / "workspace"));
}

const Ops kOverlayFirst = {"wizard.close", "overlay.show", "overlay.set_focus"};
const Ops kWizardFirst = {"wizard.show", "wizard.set_focus", "overlay.hide"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstWindowTest,
    ::testing::Values(
        FirstWindowCase{"DemoWithoutCredentials", true, false, false, kOverlayFirst, {}, false},
        FirstWindowCase{"CredentialsAndProfile", false, true, true, kOverlayFirst, {}, true},
        FirstWindowCase{"CredentialsWithoutName", false, true, false, kWizardFirst,
                        {{"zorvik:wizard-route", R"({"route":"personalize"})"}}, true},
        FirstWindowCase{"NoCredentials", false, false, true, kWizardFirst, {{"zorvik:wizard-route", R"({"route":""})"}},
                        false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Setup, UndecodableTrayImageStopsBeforeAnyWindow) {
  auto shell = std::make_shared<FakeShell>();
  bool shortcuts = false;
  app::SetupSteps steps;
  steps.tray = [] { return app::TrayOutcome::image_invalid; };
  steps.global_shortcuts = [&] { shortcuts = true; };
  EXPECT_FALSE(app::setup_application(shell, true, steps));
  EXPECT_FALSE(shortcuts);
  EXPECT_TRUE(shell->ops.empty());
}

TEST(Setup, TrayBuildFailureGoesOnAndListenersRoute) {
  auto shell = std::make_shared<FakeShell>();
  std::vector<std::string> order;
  app::SetupSteps steps;
  steps.tray = [&] { order.push_back("tray"); return app::TrayOutcome::failed_to_build; };
  steps.global_shortcuts = [&] { order.push_back("shortcuts"); };
  steps.credential_probe = [&] { order.push_back("credentials"); return false; };
  steps.loopback_endpoint = [&] { order.push_back("endpoint"); };
  ASSERT_TRUE(app::setup_application(shell, true, steps));
  EXPECT_EQ(order, (std::vector<std::string>{"tray", "shortcuts", "credentials", "endpoint"}));
  shell->ops.clear();
  (void)shell->emit("zorvik:reopen-wizard", R"({"route":"perms"})");
  (void)shell->emit("deep-link://new-url", R"(["zorvik-studio://hide"])");
  EXPECT_EQ(shell->ops, (Ops{"overlay.hide"}));  // the wizard was closed by the demo start
}

TEST(Profile, UserNameDecides) {
  struct Case {
    const char* text;
    bool names_user;
  };
  for (const auto& c : {
           Case{R"({"user":{"name":"Ada","pronouns":""},"agent":{"name":"Q","style":""},"version":1})", true},
           Case{R"({"user":{"name":"  "},"agent":{"name":"Q"},"version":1})", false},
           Case{R"({"user":{"name":"Ada"},"agent":{"name":"Q"}})", false},
           Case{R"({"user":{"pronouns":"she"},"agent":{"name":"Q"},"version":1})", false},
           Case{R"({"user":{"name":"Ada"},"user":{"name":"B"},"agent":{"name":"Q"},"version":1})", false},
           Case{"not json", false},
       }) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    std::filesystem::create_directories(home.path() / ".zorvik-studio");
    write_private_file(home.path() / ".zorvik-studio" / "profile.json", c.text);
    EXPECT_EQ(app::profile_names_user(), c.names_user) << c.text;
  }
  TempDir empty_home;
  ScopedEnv env("HOME", empty_home.path().string());
  EXPECT_FALSE(app::profile_names_user());
}

}  // namespace
}  // namespace zorvik::test
