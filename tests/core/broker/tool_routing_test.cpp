// The broker's road needs no real tool: a table of three made-up `ToolSpec`s under catalogue names
// runs end to end (arguments read once by the tool's own reader, the rollback scope and the call's
// authority and the program's services handed to its run, the records written), a catalogue tool missing from the table
// answers that it is not built, and the program's join is checked against the catalogue by name.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "core/broker/broker.h"
#include "core/broker/toolcall_fixture.h"
#include "core/toolkit/arguments.h"
#include "support/program_tools.h"

namespace zorvik::broker {
namespace {

// What the made-up runs saw, for the test to read after the call.
struct Seen {
  std::string path;
  bool rollback_scope = false;
  std::string tenant;
  const foundation::ProgramServices* services = nullptr;
  int runs = 0;
};
Seen& seen() {
  static Seen s;
  return s;
}

struct PathArgs {
  std::string path;
};
Result<std::any> read_path(const Json& args) {
  auto path = toolkit::read_text_argument(args, "path");
  if (!path) return fail(path.error());
  return std::any(PathArgs{*path});
}
Result<Json> run_path(const toolkit::ToolCall& call) {
  auto args = toolkit::arguments_of<PathArgs>(call);
  if (!args) return fail(args.error());
  ++seen().runs;
  seen().path = (*args)->path;
  seen().rollback_scope = call.rollback_scope != nullptr;
  seen().tenant = call.authority ? call.authority->tenant_id : "";
  seen().services = call.services;
  return Json{{"path", (*args)->path}, {"content", "made up"}};
}

constexpr auto kMadeUp = std::to_array<toolkit::ToolSpec>({
    {.name = "time.now",
     .run = [](const toolkit::ToolCall&) -> Result<Json> {
       ++seen().runs;
       return Json{{"iso_utc", "2000-01-01T00:00:00.000Z"}};
     }},
    {.name = "files.read", .read = read_path, .run = run_path},
    {.name = "files.list",
     .read = read_path,
     .run = [](const toolkit::ToolCall&) -> Result<Json> { return fail(tool_error_new("no_match", "nothing here")); }},
});

class MadeUpTools : public ToolCallHome {
 protected:
  void SetUp() override {
    ToolCallHome::SetUp();
    seen() = Seen{};
  }
};

TEST_F(MadeUpTools, TheRoadRunsATableOfMadeUpSpecsEndToEnd) {
  const test::ScopedToolTable table{toolkit::ToolTable::join({kMadeUp})};
  EXPECT_EQ(completed("time.now", Json::object()), (Json{{"iso_utc", "2000-01-01T00:00:00.000Z"}}));

  EXPECT_EQ(completed("files.read", Json{{"path", "~/notes.txt"}}),
            (Json{{"path", "~/notes.txt"}, {"content", "made up"}}));
  EXPECT_EQ(seen().path, "~/notes.txt") << "the tool's own reader read the arguments";
  EXPECT_FALSE(seen().rollback_scope) << "a read takes no rollback scope";
  EXPECT_EQ(seen().tenant, context.session.tenant_id);
  EXPECT_EQ(seen().services, &app::program_services()) << "the run is handed what its broker was made with";
  EXPECT_EQ(last_records(1), "completed:dispatch_completed\n");

  // A run's failure is answered as it is and recorded failed.
  auto failed = call("files.list", Json{{"path", "~"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "nothing here");
  EXPECT_EQ(last_records(1), "failed:host_dispatch_failed:no_match\n");

  // A catalogue tool this table has no spec for is not built: nothing runs.
  auto unbuilt = call("skills.list", Json::object());
  ASSERT_FALSE(unbuilt);
  EXPECT_NE(unbuilt.error().message.find("skills.list is not available in this build"), std::string::npos)
      << unbuilt.error().message;
  EXPECT_EQ(seen().runs, 2);
}

TEST(ToolTableCheck, TheProgramsJoinMatchesTheCatalogueAndAMismatchIsNamed) {
  const auto program = app::check_program_tool_table();
  EXPECT_TRUE(program) << program.error().message;

  // A table of three specs leaves every other catalogue entry without one.
  const auto partial = check_tool_table(toolkit::ToolTable::join({kMadeUp}), app::tools_not_built());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().code, "tool_table_mismatch");
  EXPECT_NE(partial.error().message.find("files.write has a catalogue entry but no tool spec"), std::string::npos);

  // A spec without an entry, and a material tool's spec without its capture, are named.
  std::vector<toolkit::ToolSpec> specs;
  const toolkit::ToolTable real = app::program_tool_table();
  for (const std::string_view name : real.names()) specs.push_back(*real.find(name));
  for (toolkit::ToolSpec& spec : specs)
    if (spec.name == "files.deletePermanent") spec.capture_material = nullptr;
  specs.push_back(toolkit::ToolSpec{.name = "acme.run", .run = run_path});
  const auto broken =
      check_tool_table(toolkit::ToolTable::join({std::span<const toolkit::ToolSpec>(specs)}), app::tools_not_built());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message,
            "acme.run has a tool spec but no catalogue entry; files.deletePermanent has no material capture its "
            "catalogue entry calls for");
}

}  // namespace
}  // namespace zorvik::broker
