// The saved skills' and authored tools' specs: the readers' records (optional description, the
// text items of a run's list) and their defects, and the approval tool's refusal, which follows
// only the host pin and names no tool.
#include <gtest/gtest.h>

#include "core/skills/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"
#include "core/toolkit/spec_calls.h"

namespace zorvik::skills {
namespace {

using test::read_as;

// Feeds JSON arguments to the readers registered in tool_specs and compares the typed records or
// the defects they give. The last test builds a call by hand and runs the approval tool's spec, to
// fix the order of its two refusals.
TEST(SkillToolSpecs, ReadersTakeTheirArguments) {
  auto save = read_as<SkillSaveArgs>(tool_specs(), "skills.save", {{"name", "n"}, {"content", "c"}});
  ASSERT_TRUE(save);
  EXPECT_EQ(save->content, "c");
  // An absent description stays distinguishable from an empty one, a difference the save relies on
  // when it decides whether to add a header.
  EXPECT_EQ(save->description, std::nullopt);
  EXPECT_EQ(read_as<SkillSaveArgs>(tool_specs(), "skills.save", {{"name", "n"}, {"content", "c"}, {"description", "d"}})
                ->description,
            "d");
  auto authored =
      read_as<AuthoredSaveArgs>(tool_specs(), "tools.authored.save",
                                {{"name", "n"}, {"content", "c"}, {"extension", "sh"}, {"description", "d"}});
  ASSERT_TRUE(authored);
  EXPECT_EQ(authored->extension, "sh");
  EXPECT_EQ(authored->description, "d");
  EXPECT_EQ(read_as<AuthoredRunArgs>(tool_specs(), "tools.authored.run", {{"name", "n"}})->args,
            std::vector<std::string>{});
  // Items that are not text are dropped without an error or a conversion: the number 3 vanishes
  // and the order of the rest is kept.
  EXPECT_EQ(
      read_as<AuthoredRunArgs>(tool_specs(), "tools.authored.run", {{"name", "n"}, {"args", {"-l", 3, "x"}}})->args,
      (std::vector<std::string>{"-l", "x"}));
  for (const char* tool : {"skills.remove", "tools.authored.review", "tools.authored.approve"})
    EXPECT_EQ(read_as<SkillNameArgs>(tool_specs(), tool, {{"name", "t"}})->name, "t") << tool;
}

TEST(SkillToolSpecs, MissingRequiredArgumentsAreDefects) {
  // Each case names the argument that the defect must report. Unlike a skill's, an authored tool's
  // description is required. In the last case the name is present but a number, which counts as
  // the same defect as a missing one.
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"skills.save", {{"name", "n"}}, "content"},
      {"skills.remove", Json::object(), "name"},
      {"tools.authored.save", {{"name", "n"}, {"content", "c"}, {"description", "d"}}, "extension"},
      {"tools.authored.save", {{"name", "n"}, {"content", "c"}, {"extension", "sh"}}, "description"},
      {"tools.authored.run", {{"args", {"a"}}}, "name"},
      {"tools.authored.approve", {{"name", 1}}, "name"},
  };
  for (const auto& [tool, args, name] : cases) {
    // SkillNameArgs stands in for every tool's record here, because reading fails before a record
    // is handed out and only the error is compared.
    EXPECT_EQ(read_as<SkillNameArgs>(tool_specs(), tool, args).error(), toolkit::reader_defect(name))
        << tool << " " << args.dump();
  }
}

TEST(SkillToolSpecs, ApprovalIsRefusedAfterTheHostPin) {
  const auto& approve = test::spec_named(tool_specs(), "tools.authored.approve");
  const toolkit::HostPin pin = test::holding_pin();
  // The call keeps only a pointer to the pin, so the pin must outlive it.
  toolkit::ToolCall call{.tool_name = "tools.authored.approve", .pin = &pin, .arguments = SkillNameArgs{"t"}};
  // Even with an intact pin and a valid name the approval is refused, marked as having started
  // nothing.
  EXPECT_EQ(approve.run(call).error(),
            toolkit::nothing_started(Error{"approval_required",
                                           "Authored tools can be approved only through the interactive terminal "
                                           "flow or a live review challenge in the desktop application."}));
  const toolkit::HostPin changed = test::moved_pin();
  // Only the pin differs from the run before, yet the error changes, so the pin is checked ahead
  // of the approval refusal.
  call.pin = &changed;
  EXPECT_EQ(approve.run(call).error().code, "host_integrity_failed");
}

}  // namespace
}  // namespace zorvik::skills
