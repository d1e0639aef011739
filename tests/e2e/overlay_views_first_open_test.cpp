// The overlay's Settings and Work views the first time the owner opens them, in the running
// application driven through WebDriver: the page starts with the conversation's parts alone, one
// press opens a view with its section filled from the back end, and a view the owner turns to
// while Settings is still being put in place is the one that stays open.
#include <gtest/gtest.h>

#include <string>

#include "support/desktop_session.h"
#include "support/overlay_turn_test.h"

namespace zorvik::test {
namespace {

using nlohmann::json;

class ViewsFirstOpen : public OverlayTurnTest {
 protected:
  json shown_views() {
    return s->run_sync(
        "return ['conversation', 'settings', 'work'].filter(id => !document.getElementById(id).hidden);");
  }
};

TEST_F(ViewsFirstOpen, OnePressOpensEachViewWithItsSectionFilledWhereTheStartLeftThemOut) {
  // Until a view is opened, the page holds none of the parts of the sections it leaves out.
  EXPECT_EQ(s->run_sync("return ['settings-you', 'settings-about', 'settings-messaging', 'settings-health', "
                        "'work-jobs', 'work-schedules', 'work-skills']"
                        ".map(id => document.getElementById(id).childElementCount);"),
            json({0, 0, 0, 0, 0, 0, 0}));

  s->run_sync("document.getElementById('open-settings').click(); return true;");
  ASSERT_TRUE(s->wait_for("return !document.getElementById('settings').hidden;"));
  // The view shows with its first section in place, the profile read from the back end.
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('#settings-you input')].some(i => i.value === 'Ana');"))
      << s->run_sync("return document.getElementById('settings-you').innerText;");
  EXPECT_EQ(shown_views(), json({"settings"}));
  EXPECT_EQ(s->run_sync("return document.activeElement.id;"), "tab-settings-you");
  s->keep_screenshot("settings-first-open.png");

  // A section chosen by its tab shows at once, its module already loaded with the others.
  s->run_sync("document.getElementById('tab-settings-about').click(); return true;");
  EXPECT_TRUE(s->run_sync("return !document.getElementById('settings-about').hidden && "
                          "document.getElementById('settings-about').childElementCount > 0;")
                  .get<bool>());

  s->run_sync(
      "document.getElementById('open-work').click(); document.getElementById('tab-work-schedules').click(); "
      "return true;");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('#schedule-list [data-task-id=\"sleep-cycle-system\"]');"))
      << s->run_sync("return document.getElementById('work-schedules').innerText;");
  EXPECT_EQ(shown_views(), json({"work"}));
  s->keep_screenshot("work-schedules-first-open.png");
}

TEST_F(ViewsFirstOpen, WorkOpenedWhileSettingsIsStillLoadingStaysTheViewShown) {
  s->run_sync(
      "document.getElementById('open-settings').click(); document.getElementById('open-work').click(); "
      "return true;");
  ASSERT_TRUE(s->wait_for("return !document.getElementById('work').hidden;"));
  // Once the Settings sections are in place, the owner's last choice still stands.
  ASSERT_TRUE(s->wait_for("return document.getElementById('settings-you').childElementCount > 0;"));
  EXPECT_EQ(shown_views(), json({"work"}));

  // With the sections in place, a press opens Settings at once.
  s->run_sync("document.getElementById('open-settings').click(); return true;");
  EXPECT_EQ(shown_views(), json({"settings"}));
}

}  // namespace
}  // namespace zorvik::test
