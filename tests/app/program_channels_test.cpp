// The desktop's channel runtime as the composition root makes it: it puts itself among the
// services it is given (and nowhere else), its turns under the broker already there, and once
// closed it starts no row.
#include <gtest/gtest.h>

#include "app/channel_table.h"
#include "app/tool_table.h"
#include "core/channels/channel_spec.h"
#include "support/test_support.h"

namespace zorvik::app {
namespace {

TEST(ProgramChannels, TheRuntimeIsHandedInThroughTheServicesGivenAndStartsNoRowOnceClosed) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  foundation::ProgramServices services;
  services.broker = program_services().broker;
  {
    ProgramChannels gone(services);
    EXPECT_EQ(channels::channel_control(&services), &gone);
  }
  EXPECT_EQ(channels::channel_control(&services), nullptr) << "a runtime that ended is no longer handed in";
  ProgramChannels rows(services);
  EXPECT_EQ(channels::channel_control(&services), &rows);
  EXPECT_EQ(channels::channel_control(&program_services()), nullptr) << "the program's own services are left alone";

  rows.close();
  ::testing::internal::CaptureStderr();
  channels::start_channel(channels::channel_control(&services), "telegram");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[telegram] the application is closing; not started\n");
  EXPECT_FALSE(rows.running("telegram"));
}

}  // namespace
}  // namespace zorvik::app
