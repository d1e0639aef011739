// The readers of validated arguments: defaults, skipped items, number clamping and the internal
// defect of a required argument that the validation should have refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/broker/internal/argument_readers.h"
#include "core/broker/tool_routing.h"

namespace zorvik::broker {
namespace {

// Feeds parsed JSON to the readers that turn tool arguments into typed values, and pins what
// becomes of a value of the wrong kind. The helper takes the parse result's value directly, so
// each literal must be valid JSON. An unfit scalar option reads as its default or as nullopt,
// while an unfit required argument or dependency list comes back as an error, because validation
// runs first and should have refused it.
Json args_of(std::string_view text) { return parse_json_strict(text).value(); }

// Integers outside 32 bits go to the nearer end, so 5000000000 reads as INT32_MAX. But
// 9223372036854775808 is 2^63, one past the signed 64-bit range, and reads as 0 instead of the
// maximum.
TEST(ToolArgumentReaders, ScrollAmountsClampAndDropFloats) {
  const struct {
    std::string args;
    std::int32_t horizontal;
  } cases[] = {
      {R"({"horizontal":3})", 3},
      {R"({"horizontal":3.0})", 0},
      {R"({"horizontal":-5000000000})", INT32_MIN},
      {R"({"horizontal":5000000000})", INT32_MAX},
      {R"({"horizontal":9223372036854775808})", 0},
      {R"({"horizontal":-7})", -7},
      {R"({"horizontal":null})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(read_scroll_amount(args_of(c.args), "horizontal"), c.horizontal) << c.args;
}

TEST(ToolArgumentReaders, NumbersTextsAndFlags) {
  const Json args = args_of(
      R"({"limit":7,"offset":-1,"depth":2.0,"cc":"a@b","bcc":5,"paths":["a",1,"b",null],"args":"x",
          "modifiers":{"shift":"true","control":true}})");
  EXPECT_EQ(read_u64_argument(args, "limit"), 7u);
  EXPECT_EQ(read_u64_argument(args, "offset"), std::nullopt);
  EXPECT_EQ(read_u64_argument(args, "depth"), std::nullopt);
  EXPECT_EQ(read_count_argument(args, "maxFiles"), std::nullopt);
  EXPECT_EQ(read_optional_text_argument(args, "cc"), "a@b");
  EXPECT_EQ(read_optional_text_argument(args, "bcc"), std::nullopt);
  EXPECT_EQ(read_text_items(args, "paths"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read_text_items(args, "args").empty());
  // The shift value is a string, not a boolean, so it stays at its default. Without a modifiers
  // object the result is nullopt, not an empty set.
  EXPECT_EQ(read_key_modifiers(args), (KeyModifiers{.control = true}));
  EXPECT_EQ(read_key_modifiers(args_of(R"({"key":"a"})")), std::nullopt);
}

TEST(ToolArgumentReaders, ShellRunTakesTheTextArgumentsOnly) {
  auto read = read_shell_run_args(
      args_of(R"({"command":"ls","args":["-l","/tmp",3],"timeoutMs":5000,"loginShell":"yes","stdin":"in"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->command, "ls");
  EXPECT_EQ(read->args, (std::vector<std::string>{"-l", "/tmp"}));
  EXPECT_EQ(read->timeout_ms, 5000u);
  EXPECT_EQ(read->stdin_text, "in");
  EXPECT_EQ(read->cwd, std::nullopt);
  EXPECT_FALSE(read->login_shell);
  EXPECT_EQ(read_shell_run_args(args_of(R"({"args":[]})")).error().code, "internal_error");
}

TEST(ToolArgumentReaders, RequiredArgumentsOfTheWrongKindAreDefects) {
  // The range is not checked here: 4294967297 is 2^32 + 1 and wraps to 1.
  EXPECT_EQ(read_element_ref(args_of(R"({"ref":4294967297})")).value(), 1u);
  for (const char* args : {R"({})", R"({"ref":-1})", R"({"ref":1.0})"})
    EXPECT_EQ(read_element_ref(args_of(args)).error().code, "internal_error") << args;

  auto edits = read_edits(args_of(R"({"edits":[{"oldText":"a","newText":"b","replaceAll":"true"},
                                              {"oldText":"c","newText":"","replaceAll":true}]})"));
  ASSERT_TRUE(edits);
  EXPECT_EQ(*edits, (std::vector<EditRequest>{{"a", "b", false}, {"c", "", true}}));
  EXPECT_FALSE(read_edits(args_of(R"({"edits":[{"oldText":"a"}]})")));

  // Absence is a success that holds nullopt, distinct from a failure. Unlike read_text_items,
  // which skips items that are not text, this reader fails on a mixed list.
  EXPECT_EQ(read_depends_on(args_of("{}")).value(), std::nullopt);
  EXPECT_EQ(read_depends_on(args_of(R"({"dependsOn":["j1"]})")).value(), (std::vector<std::string>{"j1"}));
  EXPECT_FALSE(read_depends_on(args_of(R"({"dependsOn":["j1",2]})")));
  EXPECT_FALSE(read_skip_dir_names(args_of(R"({"skipDirNames":"node_modules"})")));
}

TEST(ToolArgumentReaders, SubAgentFailureTextsSplitAtTheFirstColon) {
  EXPECT_EQ(split_subagent_error("quota_exceeded: try later: soon"), (Error{"quota_exceeded", "try later: soon"}));
  // The part before this colon is not taken as a code, so the whole text stays as the message
  // under the general code.
  EXPECT_EQ(split_subagent_error("it broke:badly"), (Error{"subagent_failed", "it broke:badly"}));
}

}  // namespace
}  // namespace zorvik::broker
