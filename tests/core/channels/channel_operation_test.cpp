// The frame of the channel tools' bodies: a thread of its own named after the operation (cut to
// the system's 15 bytes), and a body that ends without an answer reported, never a dead process.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <stdexcept>
#include <string>

#include "core/channels/tools.h"

namespace zorvik::channels {
namespace {

Result<Json> thread_name_body() {
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return Json(std::string(name.data()));
}

TEST(ChannelOperation, RunsOnAThreadNamedAfterItsOperationAndReportsABodyThatDied) {
  EXPECT_EQ(run_channel_operation("list", thread_name_body).value(), "channels-list");
  EXPECT_EQ(run_channel_operation("enable_teams_preflight", thread_name_body).value(), "channels-enable");
  auto died = run_channel_operation("send", []() -> Result<Json> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().code + ": " + died.error().message,
            "runtime_failed: join runtime: receiving on a closed channel");
}

}  // namespace
}  // namespace zorvik::channels
