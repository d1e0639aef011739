// Test names as ctest lists them: a parameter type without a printer shows as raw memory, which
// differs from build to build and leaves stale entries in ctest's timing file. Every test program
// compiles this file and checks its own tests, under a suite named after it (tests/CMakeLists.txt
// defines ZORVIK_TEST_PROGRAM: TestNamesCoreVault for the program of tests/core/vault).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#define ZORVIK_TEST_NAMES_SUITE_(program) TestNames##program
#define ZORVIK_TEST_NAMES_SUITE(program) ZORVIK_TEST_NAMES_SUITE_(program)

namespace zorvik::test {
namespace {

TEST(ZORVIK_TEST_NAMES_SUITE(ZORVIK_TEST_PROGRAM), ShowNoRawMemory) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  std::vector<std::string> raw;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(j);
      const char* param = info.value_param();
      if (param != nullptr && std::string_view(param).find("-byte object <") != std::string_view::npos)
        raw.push_back(std::string(suite.name()) + "." + info.name());
    }
  }
  EXPECT_EQ(raw, std::vector<std::string>{}) << "give the parameter type a PrintTo";
}

}  // namespace
}  // namespace zorvik::test
