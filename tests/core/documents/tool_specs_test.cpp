// The document tools' readers: documents.read's defaults, the edits of documents.replace in both
// forms, the blocks as sent, and the defect each names; the writers never run without their
// rollback scope.
#include <any>
#include <string>

#include <gtest/gtest.h>

#include "core/documents/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/spec_calls.h"

namespace zorvik::documents {
namespace {

const toolkit::ToolSpec& spec(std::string_view name) { return test::spec_named(tool_specs(), name); }

// The record type is deduced from the expected value, so a caller spells out the full record and a
// changed default shows up as a mismatch.
template <typename Record>
void expect_read(std::string_view tool, const Json& args, const Record& expected) {
  test::expect_read(tool_specs(), tool, args, expected);
}

TEST(DocumentsSpecs, ReadersTakeTheArgumentsOnce) {
  expect_read("documents.read", {{"path", "/d"}}, DocumentsReadArgs{"/d", 0, 40000});
  // A zero maxChars passes through the reader unchanged; the range check belongs to
  // execute_documents_read, which refuses it.
  expect_read("documents.read", {{"path", "/d"}, {"offsetChars", 12}, {"maxChars", 0}}, DocumentsReadArgs{"/d", 12, 0});
  // A negative offset or a fractional size is not a defect: the field falls back to its default,
  // here 0 and 40000.
  expect_read("documents.read", {{"path", "/d"}, {"offsetChars", -1}, {"maxChars", 1.5}},
              DocumentsReadArgs{"/d", 0, 40000});
  // An edit without replaceAll reads as false, so the first edit expects false and the second
  // true.
  expect_read(
      "documents.replace",
      {{"sourcePath", "/s"},
       {"outputPath", "/o"},
       {"edits", {{{"oldText", "a"}, {"newText", "b"}}, {{"oldText", "c"}, {"newText", "d"}, {"replaceAll", true}}}}},
      DocumentsReplaceArgs{"/s", "/o", {{"a", "b", false}, {"c", "d", true}}});
  // The flat form with oldText and newText at the top level becomes a list of one edit, so both
  // forms yield the same record.
  expect_read("documents.replace", {{"sourcePath", "/s"}, {"outputPath", "/o"}, {"oldText", "a"}, {"newText", "b"}},
              DocumentsReplaceArgs{"/s", "/o", {{"a", "b", false}}});
  const Json blocks = Json::array({{{"type", "paragraph"}, {"text", "x"}}});
  expect_read("documents.write", {{"outputPath", "/o"}, {"blocks", blocks}}, DocumentsBlocksArgs{"/o", blocks});
  // Missing blocks are no reader defect. They arrive as a null Json, and the block rules have to
  // refuse them later.
  expect_read("documents.append", {{"path", "/p"}}, DocumentsBlocksArgs{"/p", nullptr});

  EXPECT_EQ(spec("documents.read").read({{"maxChars", 3}}).error(), toolkit::reader_defect("path"));
  EXPECT_EQ(spec("documents.replace").read({{"outputPath", "/o"}}).error(), toolkit::reader_defect("sourcePath"));
  // With neither form present the defect names edits, not oldText.
  EXPECT_EQ(spec("documents.replace").read({{"sourcePath", "/s"}, {"outputPath", "/o"}}).error(),
            toolkit::reader_defect("edits"));
  EXPECT_EQ(spec("documents.write").read({{"path", "/o"}}).error(), toolkit::reader_defect("outputPath"));
}

TEST(DocumentsSpecs, WritersRefuseWithoutTheirRollbackScope) {
  const auto pin = test::holding_pin();
  for (const std::string tool : {"documents.write", "documents.append"}) {
    const auto& writer = spec(tool);
    // The empty block array would break the block rules too, so this error also shows that the
    // scope is checked first.
    auto unscoped = writer.run(test::spec_call(writer, pin, DocumentsBlocksArgs{"/nowhere/x.docx", Json::array()}));
    EXPECT_EQ(unscoped.error(), toolkit::missing_before_run(tool, "its rollback scope"));
  }
  const auto& replace = spec("documents.replace");
  EXPECT_EQ(replace.run(test::spec_call(replace, pin, DocumentsReplaceArgs{"/s", "/o", {}})).error(),
            toolkit::missing_before_run("documents.replace", "its rollback scope"));
  // The scope is missing here as well, yet the moved pin decides the error: the pin check comes
  // before the scope check.
  EXPECT_EQ(replace.run(test::spec_call(replace, test::moved_pin(), DocumentsReplaceArgs{"/s", "/o", {}})).error().code,
            "host_integrity_failed");
}

}  // namespace
}  // namespace zorvik::documents
