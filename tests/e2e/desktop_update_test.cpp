// The overlay's update banner in the running application: a release feed offering a newer
// release signed with the key the testing program is given shows "Version V is available"; Install
// reaches the updater, which refuses a copy run from the build folder and says so in the banner.
#include <gtest/gtest.h>

#include "base/version.h"
#include "core/updates/release.h"
#include "core/updates/release_key.h"
#include "support/desktop_session.h"
#include "support/release_feed.h"

namespace zorvik::test {
namespace {

std::string next_version() {
  auto v = updates::parse_semantic_version(kAppVersion).value();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch + 1);
}

TEST(DesktopUpdate, TheBannerOffersAVerifiedReleaseAndShowsWhyTheInstallFailed) {
  ReleaseFeed feed;
  MinisignKey maker;
  const std::string manifest = feed.manifest(next_version(), {{"zorvik-studio", "a"}, {"zorvik-studio-desktop", "b"}});
  feed.offer(manifest, maker.sign(manifest));
  ScopedEnv key(updates::test_seams::kTestReleaseKeyVariable, maker.built_in_form());
  ScopedEnv resolve(web::kTestResolveVariable, "+updates.test=127.0.0.1");
  DesktopSession s;
  ASSERT_TRUE(s.start({"--demo"}));
  ASSERT_TRUE(s.wait_for("return document.getElementById('update-banner').classList.contains('shown') && "
                         "document.getElementById('update-text').textContent === 'Version " +
                         next_version() + " is available';"))
      << s.run_sync("return document.getElementById('update-text').textContent");
  s.run_sync("document.getElementById('update-install').click(); return true;");
  // The testing program runs from the build folder, which is no versioned installation.
  EXPECT_TRUE(s.wait_for("return document.getElementById('update-error').textContent === 'install returned Err';"))
      << s.run_sync("return document.getElementById('update-error').textContent");
}

}  // namespace
}  // namespace zorvik::test
