// The configuration snapshots of the running application, as the loopback web API receives them:
// a start with the account and a profile posts "boot", a start on a fresh home "wizard_reentry",
// a demo start nothing; each process has its own session id, and no snapshot carries the home
// folder's path or the owner's name.
#include <gtest/gtest.h>

#include <string>

#include "support/desktop_session.h"
#include "support/overlay_turn_test.h"
#include "support/scripted_model_proxy.h"
#include "support/secret_session.h"

namespace zorvik::test {
namespace {

using nlohmann::json;

bool snapshots_reach(const ScriptedModelProxy& proxy, std::size_t count) {
  return wait_until([&] { return proxy.config_snapshots().size() >= count; }, kDesktopStepSeconds);
}

using StartSnapshot = OverlayTurnTest;

TEST_F(StartSnapshot, EachStartWithTheOverlayPostsABootSnapshotWithoutTheHomePath) {
  ASSERT_TRUE(snapshots_reach(proxy, 1)) << log();
  const Json first = proxy.config_snapshots()[0];
  EXPECT_EQ(first["trigger"], "boot");
  EXPECT_EQ(first["credentialsExist"], true);
  EXPECT_EQ(first["profileExists"], true);
  EXPECT_EQ(first["hasUserName"], true);
  EXPECT_EQ(first["userNameLength"], 3);
  EXPECT_EQ(first["managedNodePath"], "~/.zorvik-studio/runtime/n");
  const std::string text = first.dump();
  for (const std::string& never :
       {s->home().string(), s->home_as_set().string(), std::string("\"Ana\""), std::string("bearer-token")})
    EXPECT_EQ(text.find(never), std::string::npos) << never << " in " << text;
  EXPECT_NE(log().find("[config-diag] firing snapshot trigger=boot profileExists=true hasUserName=true "
                       "credsExist=true chatMessages=Some(0)"),
            std::string::npos)
      << log();

  // The page asks for one and waits for the service's receipt; the same process, the same id.
  const json manual = s->run_async(turn_call("submit_config_diagnostics"));
  ASSERT_EQ(manual["ok"], true) << manual.dump();
  EXPECT_EQ(manual["value"]["receipt"], (json{{"stored", true}, {"httpStatus", 201}}));
  ASSERT_EQ(proxy.config_snapshots().size(), 2u);
  EXPECT_EQ(proxy.config_snapshots()[1]["trigger"], "manual");
  EXPECT_EQ(proxy.config_snapshots()[1]["sessionId"], first["sessionId"]);

  // Another process: another session id.
  ASSERT_TRUE(s->restart({}));
  ASSERT_TRUE(snapshots_reach(proxy, 3)) << log();
  const Json again = proxy.config_snapshots()[2];
  EXPECT_EQ(again["trigger"], "boot");
  EXPECT_NE(again["sessionId"], first["sessionId"]);
}

using FirstWindowSnapshot = AccountCredentialTest;

TEST_F(FirstWindowSnapshot, AFreshHomePostsWizardReentryAndADemoStartPostsNothing) {
  ScriptedModelProxy proxy;
  {
    DesktopSession s;
    ASSERT_TRUE(s.start({}));
    ASSERT_TRUE(snapshots_reach(proxy, 1)) << read_text_file(s.home() / "app.log");
    const Json snapshot = proxy.config_snapshots()[0];
    EXPECT_EQ(snapshot["trigger"], "wizard_reentry");
    EXPECT_EQ(snapshot["credentialsExist"], false);
    EXPECT_EQ(snapshot["profileExists"], false);
  }
  DesktopSession demo;
  ASSERT_TRUE(demo.start({"--demo"}));
  ASSERT_TRUE(demo.wait_for("return location.pathname === '/overlay.html' && !!document.getElementById('composer');"));
  // A snapshot asked for by the page is awaited; by its answer a start's own would have come.
  const json asked = demo.run_async(turn_call("submit_config_diagnostics", R"({"trigger":"manual"})"));
  ASSERT_EQ(asked["ok"], true) << asked.dump();
  const auto snapshots = proxy.config_snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[1]["trigger"], "manual");
}

}  // namespace
}  // namespace zorvik::test
