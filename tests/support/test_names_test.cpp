// Test names as ctest lists them: a parameter type without a printer shows as raw memory, which
// differs from build to build and leaves stale entries in ctest's timing file.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zorvik::test {
namespace {

TEST(TestNames, ShowNoRawMemory) {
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
