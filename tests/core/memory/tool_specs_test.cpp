// The memory tools' readers: the name a read needs, the count and the append's name none unless
// of their kind, the defects each names.
#include <any>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/memory/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/spec_calls.h"
#include "support/test_support.h"

namespace zorvik::memory {
namespace {

// The test further down keeps this reference in a variable, so tool_specs() has to hand out specs
// that outlive the call.
const toolkit::ToolSpec& spec(std::string_view name) { return test::spec_named(tool_specs(), name); }

template <typename Record>
void expect_read(std::string_view tool, const Json& args, const Record& expected) {
  test::expect_read(tool_specs(), tool, args, expected);
}

// A maxChars of 0 is kept as 0, while -5 reads as if it had not been given. A name of the wrong
// type, such as 7, likewise reads as none instead of failing the append. The fields a tool cannot
// do without, name for the read and text for the append, give a defect that names them.
TEST(MemorySpecs, ReadersTakeTheArgumentsOnce) {
  expect_read("memory.read", {{"name", "notes.md"}}, MemoryReadArgs{"notes.md", std::nullopt});
  expect_read("memory.read", {{"name", "notes.md"}, {"maxChars", 0}}, MemoryReadArgs{"notes.md", 0});
  expect_read("memory.read", {{"name", "notes.md"}, {"maxChars", -5}}, MemoryReadArgs{"notes.md", std::nullopt});
  expect_read("memory.append", {{"text", "t"}}, MemoryAppendArgs{"t", std::nullopt});
  expect_read("memory.append", {{"text", "t"}, {"name", 7}}, MemoryAppendArgs{"t", std::nullopt});
  expect_read("memory.append", {{"text", "t"}, {"name", "people.md"}}, MemoryAppendArgs{"t", "people.md"});

  EXPECT_EQ(spec("memory.read").read({{"maxChars", 3}}).error(), toolkit::reader_defect("name"));
  EXPECT_EQ(spec("memory.append").read({{"name", "n"}}).error(), toolkit::reader_defect("text"));
}

TEST(MemorySpecs, AppendRefusesUnderAChangedProgram) {
  test::TempDir temp;
  // HOME points at the empty folder, so a stray memory file would land where the last check looks.
  test::ScopedEnv home{"HOME", temp.path().string()};
  const auto& append = spec("memory.append");
  const auto moved = test::moved_pin();
  EXPECT_EQ(append.run(test::spec_call(append, moved, MemoryAppendArgs{"t", std::nullopt})).error().code,
            "host_integrity_failed");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "nothing was written";
}

}  // namespace
}  // namespace zorvik::memory
