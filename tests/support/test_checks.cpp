// The helpers of test_support.h that report through GoogleTest: kept apart from test_support.cpp,
// which the benchmarks compile without it.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zorvik::test {

std::string run_ok(const std::vector<std::string>& argv) {
  const ProcessResult r = run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

std::string stderr_of(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace zorvik::test
