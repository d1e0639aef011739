// shell.run's reader: the text items of "args", the optional texts and count none unless of
// their kind, the login flag only for true, the command's defect; the run refuses under a changed
// program before anything starts.
#include <any>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/shell/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/spec_calls.h"
#include "support/test_support.h"

namespace zorvik::shell {
namespace {

const toolkit::ToolSpec& run_spec() { return test::spec_named(tool_specs(), "shell.run"); }

TEST(ShellSpecs, ReaderTakesTheArgumentsOnce) {
  const struct {
    Json args;
    ShellRunArgs expected;
  } cases[] = {
      {{{"command", "ls"}, {"args", {"-l", 3, "/tmp"}}}, ShellRunArgs{.command = "ls", .args = {"-l", "/tmp"}}},
      {{{"command", "ls"}, {"cwd", "/w"}, {"timeoutMs", 2500}, {"stdin", "in"}, {"loginShell", true}},
       ShellRunArgs{.command = "ls", .cwd = "/w", .timeout_ms = 2500, .stdin_text = "in", .login_shell = true}},
      {{{"command", "ls"}, {"cwd", 1}, {"timeoutMs", -1}, {"stdin", false}, {"loginShell", "true"}, {"args", "x"}},
       ShellRunArgs{.command = "ls"}},
  };
  for (const auto& c : cases) test::expect_read(tool_specs(), "shell.run", c.args, c.expected);
  EXPECT_EQ(run_spec().read({{"args", {"a"}}}).error(), toolkit::reader_defect("command"));
  EXPECT_EQ(run_spec().read({{"command", 1}}).error(), toolkit::reader_defect("command"));
}

TEST(ShellSpecs, RunRefusesUnderAChangedProgram) {
  test::TempDir temp;
  const auto marker = temp.path() / "ran";
  const auto moved = test::moved_pin();
  const ShellRunArgs args{.command = "touch", .args = {marker.string()}};
  EXPECT_EQ(run_spec().run(test::spec_call(run_spec(), moved, args)).error().code, "host_integrity_failed");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace zorvik::shell
