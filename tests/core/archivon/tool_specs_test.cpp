// The document index tools' readers: the search limit's default and 32-bit truncation, the
// index's options with an absent list told from an empty one, and the defects each names.
#include <any>
#include <string>

#include <gtest/gtest.h>

#include "core/archivon/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/spec_calls.h"

namespace zorvik::archivon {
namespace {

const toolkit::ToolSpec& spec(std::string_view name) { return test::spec_named(tool_specs(), name); }

// Record is deduced from the expected value, so each call states which argument struct the tool's
// reader must produce as well as its contents.
template <typename Record>
void expect_read(std::string_view tool, const Json& args, const Record& expected) {
  test::expect_read(tool_specs(), tool, args, expected);
}

TEST(ArchivonSpecs, ReadersTakeTheArgumentsOnce) {
  expect_read("archivon.search", {{"query", "q"}}, ArchivonSearchArgs{"q", 20});
  // An explicit zero is kept as zero, while the negative count in the next case falls back to the
  // default of 20.
  expect_read("archivon.search", {{"query", "q"}, {"limit", 0}}, ArchivonSearchArgs{"q", 0});
  expect_read("archivon.search", {{"query", "q"}, {"limit", -4}}, ArchivonSearchArgs{"q", 20});
  // Only the low 32 bits of a larger count are kept.
  expect_read("archivon.search", {{"query", "q"}, {"limit", 4294967296ULL + 7}}, ArchivonSearchArgs{"q", 7});
  expect_read("archivon.index", {{"root", "/r"}, {"maxDepth", 2}},
              ArchivonIndexArgs{"/r", IndexOptions{.max_depth = 2}});
  // The empty array must arrive as an empty list, not as the unset option that the case above
  // leaves.
  expect_read("archivon.index", {{"root", "/r"}, {"maxFiles", 9}, {"skipDirNames", Json::array()}},
              ArchivonIndexArgs{"/r", IndexOptions{.max_files = 9, .skip_dir_names = std::vector<std::string>{}}});
  expect_read("archivon.embed", {{"root", "/r"}, {"limit", 3}}, ArchivonEmbedArgs{"/r", 3});
  // A fractional limit is neither rounded to 3 nor reported as a defect: it reads as if no limit
  // had been given.
  expect_read("archivon.embed", {{"root", "/r"}, {"limit", 3.5}}, ArchivonEmbedArgs{"/r", std::nullopt});

  EXPECT_EQ(spec("archivon.search").read({{"limit", 1}}).error(), toolkit::reader_defect("query"));
  // Two defects at once, a missing root and a number in the list: root is the one reported. With a
  // root supplied, the next case shows that one non-string element refuses the whole list instead
  // of being dropped.
  EXPECT_EQ(spec("archivon.index").read({{"skipDirNames", {"a", 1}}}).error(), toolkit::reader_defect("root"));
  EXPECT_EQ(spec("archivon.index").read({{"root", "/r"}, {"skipDirNames", {"a", 1}}}).error(),
            toolkit::reader_defect("skipDirNames"));
  EXPECT_EQ(spec("archivon.embed").read(Json::object()).error(), toolkit::reader_defect("root"));
}

// Each tool is run with no arguments under both pins, which fixes the order of the checks. Under
// the moved pin the integrity error wins although the arguments are missing too; under the holding
// pin the run gets far enough to report them.
TEST(ArchivonSpecs, RunsRefuseUnderAChangedProgram) {
  const auto moved = test::moved_pin();
  const auto holding = test::holding_pin();
  for (const auto& tool : tool_specs()) {
    EXPECT_EQ(tool.run(test::spec_call(tool, moved, {})).error().code, "host_integrity_failed") << tool.name;
    EXPECT_EQ(tool.run(test::spec_call(tool, holding, {})).error(),
              toolkit::missing_before_run(tool.name, "its arguments"));
  }
}

}  // namespace
}  // namespace zorvik::archivon
