// The image tools' specs: each keeps the arguments whole and runs the operation it names (an
// edit without its input and a remix without its references are refused as such, before any
// request), and a changed program runs none of them.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/images/tools.h"
#include "core/toolkit/spec_calls.h"
#include "support/test_support.h"

namespace zorvik::images {
namespace {

TEST(ImageToolSpecs, EachToolRunsItsOwnOperationOnTheWholeArguments) {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  const Json args{{"prompt", "p"}, {"outputPath", (home.path() / "new.png").string()}, {"extra", {1, 2}}};
  const toolkit::HostPin pin = test::holding_pin();
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"image.edit", "inputPath is required for image.edit"},
      {"image.remix", "referencePaths is required"},
  };
  for (const auto& [tool, message] : refusals) {
    SCOPED_TRACE(tool);
    auto read = test::read_as<ImageArgs>(tool_specs(), tool, args);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->arguments, args);
    toolkit::ToolCall call{.tool_name = tool, .pin = &pin, .arguments = *read};
    auto run = test::spec_named(tool_specs(), tool).run(call);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, message);
  }
  EXPECT_EQ(test::read_as<ImageArgs>(tool_specs(), "image.create", args)->arguments, args);
}

TEST(ImageToolSpecs, ChangedProgramRunsNoImageTool) {
  const toolkit::HostPin changed = test::moved_pin();
  for (const auto& spec : tool_specs()) {
    toolkit::ToolCall call{.tool_name = spec.name, .pin = &changed, .arguments = ImageArgs{Json::object()}};
    EXPECT_EQ(spec.run(call).error().code, "host_integrity_failed") << spec.name;
  }
}

}  // namespace
}  // namespace zorvik::images
