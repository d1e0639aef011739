// The smoke check reports success only when the shared runtime answered its probe.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "platform/runtime.h"

namespace zorvik::cli {
namespace {

TEST(SmokeCheck, FailsWhenTheSharedRuntimeDoesNotAnswer) {
  // Every worker of the shared runtime is kept busy, so the probe cannot run.
  std::stop_source release;
  std::vector<platform::TaskHandle> busy;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    busy.push_back(platform::spawn("busy", [token = release.get_token()](std::stop_token) {
      platform::sleep_for(std::chrono::seconds(30), token);
    }));
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_smoke_check();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  release.request_stop();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "smoke-check failed: the shared runtime did not answer within 3 seconds (runtime_failed)\n");
}

}  // namespace
}  // namespace zorvik::cli
