// The file tools' specs: each reader takes the validated arguments once into the tool's record
// (defaults, flags set only by true, the single-edit form, the defects), and the permanent
// deletion's capture and run (the reviewed target recorded as the owner sees it, deleted only
// while unchanged, never without the review or a holding host pin).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files/delete_target.h"
#include "core/files/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/spec_calls.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;

// Checks the file tools through their specs alone, calling each spec's functions directly. The
// reader cases pass JSON arguments to read and compare the type-erased result with an expected
// record, or its error with the argument a defect names. Permanent deletion takes two steps that
// must run in order: capture() inspects the target and returns facts, and run() gets those facts
// back and deletes only while the target still matches them. Refusals are checked by their error
// and, where a run could have touched the disk, by what is still there.
const toolkit::ToolSpec& spec(std::string_view name) { return test::spec_named(tool_specs(), name); }

// A reader's record, or the argument its defect names.
struct ReaderCase {
  // Becomes part of the generated test name, so it must be unique in the suite and made of
  // letters, digits and underscores.
  std::string name;
  std::string tool;
  Json args;
  // Set by reads() and empty for a defect case, so it may be called only when defect holds
  // nothing.
  std::function<void(const std::any&)> check;
  std::optional<std::string> defect;
};
// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

// Record is deduced from the expected value, which also fixes the type the reader must produce.
// The value is copied into the check, because the parameter is gone long before the test runs.
template <typename Record>
ReaderCase reads(std::string name, std::string tool, Json args, Record expected) {
  return {std::move(name), std::move(tool), std::move(args),
          [expected](const std::any& read) {
            // The pointer form of any_cast yields null for any other type instead of throwing, so
            // a wrong record type fails with a message. The match is exact: a FilesPathArgs is not
            // taken for a FilesDeleteArgs, even with the same path.
            const auto* record = std::any_cast<Record>(&read);
            ASSERT_NE(record, nullptr) << "the reader made another record";
            EXPECT_EQ(*record, expected);
          },
          std::nullopt};
}

ReaderCase defect(std::string name, std::string tool, Json args, std::string argument) {
  return {std::move(name), std::move(tool), std::move(args), nullptr, std::move(argument)};
}

class FilesReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(FilesReaders, ReadTheArgumentsOnceIntoTheRecord) {
  const ReaderCase& c = GetParam();
  auto read = spec(c.tool).read(c.args);
  if (c.defect) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), toolkit::reader_defect(*c.defect));
    // A refused read holds no record, so the test must stop before the result is dereferenced
    // below.
    return;
  }
  ASSERT_TRUE(read) << read.error().message;
  c.check(*read);
}

const Json null = nullptr;

// Odd values are dropped, not converted: a limit of -1 and a depth of 2.5 both become no value,
// while an offset of 3 stays 3. Flags given as "yes" or "true" stay false, since only the JSON
// boolean sets them. For files.edit a list in edits is used alone, so the stray oldText "x" has no
// effect; without a list, the top-level texts become a list of one edit.
INSTANTIATE_TEST_SUITE_P(
    Tools, FilesReaders,
    ::testing::Values(
        // Counts are none unless a non-negative integer.
        reads("read_counts", "files.read", {{"path", "/a"}, {"offset", 3}, {"limit", -1}},
              FilesReadArgs{"/a", 3, std::nullopt}),
        reads("list_fractional_depth", "files.list", {{"path", "/a"}, {"depth", 2.5}},
              FilesListArgs{"/a", std::nullopt}),
        reads("search_defaults", "files.search", {{"query", "q"}, {"path", "/p"}, {"caseSensitive", true}},
              FilesSearchArgs{.query = "q", .path = "/p", .case_sensitive = true}),
        reads("search_everything", "files.search",
              {{"query", "q"},
               {"path", "/p"},
               {"suffix", ".md"},
               {"maxResults", 7},
               {"includeIgnored", true},
               {"caseSensitive", "yes"}},
              FilesSearchArgs{.query = "q", .path = "/p", .suffix = ".md", .max_results = 7, .include_ignored = true}),
        // The edit list, each replaceAll set only by true; or the one edit given at the top level.
        reads("edit_list", "files.edit",
              {{"path", "/e"},
               {"edits",
                {{{"oldText", "a"}, {"newText", "b"}, {"replaceAll", "yes"}},
                 {{"oldText", "c"}, {"newText", ""}, {"replaceAll", true}}}}},
              FilesEditArgs{"/e", {{"a", "b", false}, {"c", "", true}}}),
        reads("edit_single", "files.edit", {{"path", "/e"}, {"oldText", "a"}, {"newText", "b"}, {"replaceAll", true}},
              FilesEditArgs{"/e", {{"a", "b", true}}}),
        reads("edit_list_wins_over_single", "files.edit",
              {{"path", "/e"}, {"oldText", "x"}, {"edits", {{{"oldText", "a"}, {"newText", "b"}}}}},
              FilesEditArgs{"/e", {{"a", "b", false}}}),
        reads("move_overwrite", "files.move", {{"from", "/a"}, {"to", "/b"}, {"overwrite", true}},
              FilesMoveArgs{"/a", "/b", true}),
        reads("copy_never_overwrites", "files.copy", {{"from", "/a"}, {"to", "/b"}, {"overwrite", true}},
              FilesMoveArgs{"/a", "/b", false}),
        reads("delete_recursive_only_true", "files.delete", {{"path", "/x"}, {"recursive", "true"}},
              FilesDeleteArgs{"/x", false}),
        reads("attachment", "attachments.read", {{"path", "/t/a.txt"}}, FilesPathArgs{"/t/a.txt"}),
        // The first argument the validation should have refused is named.
        defect("read_without_path", "files.read", {{"offset", 1}}, "path"),
        defect("write_names_path_first", "files.write", Json::object(), "path"),
        defect("write_without_content", "files.write", {{"path", "/a"}, {"content", null}}, "content"),
        defect("search_without_query", "files.search", {{"path", "/p"}}, "query"),
        defect("edit_single_without_new_text", "files.edit", {{"path", "/e"}, {"oldText", "a"}}, "edits"),
        defect("edit_without_edits", "files.edit", {{"path", "/e"}}, "edits"),
        defect("edit_item_without_text", "files.edit", {{"path", "/e"}, {"edits", {{{"oldText", "a"}}}}}, "edits"),
        defect("copy_without_to", "files.copy", {{"from", "/a"}}, "to"),
        defect("mkdir_path_not_text", "files.mkdir", {{"path", 3}}, "path")),
    [](const auto& param) { return param.param.name; });

TEST(FilesSpecs, PermanentDeletionHasNoReaderAndCapturesItsTarget) {
  const auto& deletion = spec("files.deletePermanent");
  // With no reader there is no arguments record for this tool; its run works from the captured
  // facts instead.
  EXPECT_EQ(deletion.read, nullptr);
  EXPECT_NE(deletion.capture_material, nullptr);
  for (const auto& other : tool_specs()) {
    // Capturing is reserved for this one tool, while the admit check below holds for all of them,
    // permanent deletion included.
    if (other.name != "files.deletePermanent") {
      EXPECT_EQ(other.capture_material, nullptr) << other.name;
    }
    EXPECT_EQ(other.admit, nullptr) << other.name;
  }
}

class PermanentDeletion : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, and home, the environment override and
  // target each build on the ones before. Moving temp or home further down would use them before
  // they exist.
  test::TempDir temp;
  fs::path home = temp.path() / "home";
  // Makes "~" stand for the temporary home, so that "~/old" in a test names target and not a
  // folder of the person running it.
  test::ScopedEnv home_env{"HOME", home.string()};
  fs::path target = home / "old";
  toolkit::HostPin pin = test::holding_pin();

  void SetUp() override {
    fs::create_directories(target / "inner");
    // Five bytes here and four in b.txt make the 9 bytes the captured facts must report for the
    // whole tree.
    test::write_file(target / "a.txt", "alpha");
    test::write_file(target / "inner" / "b.txt", "beta");
  }

  Result<toolkit::CapturedFacts> capture(const Json& args, const toolkit::HostPin& with) const {
    toolkit::PreflightCall call;
    call.tool_name = "files.deletePermanent";
    // The call only points at the pin and the arguments. Both belong to the caller and outlive
    // this function, so a temporary Json in the argument list is fine.
    call.pin = &with;
    call.args = &args;
    return spec("files.deletePermanent").capture_material(call);
  }

  Result<Json> run(const std::any& facts, const toolkit::HostPin& with) const {
    // The arguments are left empty on purpose: what to delete comes from the facts, set on the
    // next line.
    auto call = test::spec_call(spec("files.deletePermanent"), with, {});
    call.facts = &facts;
    return spec("files.deletePermanent").run(call);
  }
};

TEST_F(PermanentDeletion, RecordsTheTargetAsReviewedAndDeletesItWhileUnchanged) {
  auto captured = capture({{"path", "~/old"}, {"recursive", true}}, pin);
  ASSERT_TRUE(captured) << captured.error().message;
  const auto* facts = std::any_cast<DeleteTargetFacts>(&captured->value);
  ASSERT_NE(facts, nullptr);
  // The request said "~/old" but the facts hold the resolved path. The comparison has to happen
  // before the deletion, as canonical fails on a path that does not exist.
  EXPECT_EQ(facts->canonical_path, fs::canonical(target).string());
  EXPECT_EQ(facts->kind, "directory");
  EXPECT_TRUE(facts->recursive);
  EXPECT_EQ(facts->bytes, 9u);
  // The entry count, fingerprint and digest are taken from the facts, so this checks that the JSON
  // tells the same story as the record the run will use. The other values are known in advance and
  // written out.
  const Json expected = {{"canonicalPath", facts->canonical_path},
                         {"kind", "directory"},
                         {"recursive", true},
                         {"entries", facts->entries},
                         {"bytes", 9},
                         {"fingerprint", facts->fingerprint},
                         {"identitySha256", facts->identity_sha256}};
  EXPECT_EQ(captured->json, expected);

  auto deleted = run(captured->value, pin);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ((*deleted)["path"], facts->canonical_path);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(PermanentDeletion, AChangeAfterReviewDeletesNothing) {
  auto captured = capture({{"path", target.string()}, {"recursive", true}}, pin);
  ASSERT_TRUE(captured) << captured.error().message;
  // Same size, other bytes: only the identity digest tells.
  test::write_file(target / "a.txt", "ALPHA");
  auto refused = run(captured->value, pin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "target_changed");
  // The file that was not changed is still there too, so the refusal came before any removal and
  // not partway through one.
  EXPECT_TRUE(fs::exists(target / "inner" / "b.txt"));
}

TEST_F(PermanentDeletion, RefusesWithoutReviewOrHoldingPinAndRecursiveIsOnlyTrue) {
  EXPECT_EQ(capture({{"recursive", true}}, pin).error(), tool_error_invalid_args("files.deletePermanent needs a path"));
  // The text "true" does not count as true, so this is a plain deletion of a folder that still has
  // entries.
  EXPECT_EQ(capture({{"path", target.string()}, {"recursive", "true"}}, pin).error().code, "not_empty");
  EXPECT_EQ(capture({{"path", target.string()}, {"recursive", true}}, test::moved_pin()).error().code,
            "host_integrity_failed");

  auto captured = capture({{"path", target.string()}, {"recursive", true}}, pin);
  ASSERT_TRUE(captured) << captured.error().message;
  // An empty value and the JSON form of the facts are refused alike: only the typed record made by
  // the capture lets a deletion run. The JSON shows the same values, but it is not that record.
  EXPECT_EQ(run(std::any(), pin).error().code, "material_preflight_unavailable");
  EXPECT_EQ(run(captured->json, pin).error().code, "material_preflight_unavailable");
  // The facts are good and the target is unchanged, so the moved pin alone stops the run. The host
  // is checked again here, not just at capture.
  EXPECT_EQ(run(captured->value, test::moved_pin()).error().code, "host_integrity_failed");
  EXPECT_TRUE(fs::exists(target / "a.txt"));
}

// The undoable tools never run without the scope their undo record is bound to, and no tool acts
// once the program it was pinned to changed.
TEST(FilesSpecs, RunsRefuseWithoutScopeOrHoldingPin) {
  test::TempDir temp;
  const fs::path file = temp.path() / "made.txt";
  const auto holding = test::holding_pin();
  const auto& write = spec("files.write");
  auto unscoped = write.run(test::spec_call(write, holding, FilesWriteArgs{file.string(), "x"}));
  EXPECT_EQ(unscoped.error(), toolkit::missing_before_run("files.write", "its rollback scope"));
  // This call lacks a scope as well and also carries another tool's record. The error names the
  // arguments, so they are checked before the scope.
  EXPECT_EQ(write.run(test::spec_call(write, holding, FilesPathArgs{file.string()})).error(),
            toolkit::missing_before_run("files.write", "its arguments"));

  const auto moved = test::moved_pin();
  const auto& mkdir = spec("files.mkdir");
  const fs::path folder = temp.path() / "made";
  EXPECT_EQ(mkdir.run(test::spec_call(mkdir, moved, FilesPathArgs{folder.string()})).error().code,
            "host_integrity_failed");
  EXPECT_FALSE(fs::exists(folder));
  // The same call with a holding pin succeeds, which ties the refusal above to the pin. It also
  // shows that files.mkdir, unlike files.write, runs without a rollback scope.
  ASSERT_TRUE(mkdir.run(test::spec_call(mkdir, holding, FilesPathArgs{folder.string()})));
  EXPECT_TRUE(fs::is_directory(folder));
  // Looks back at the two refused writes: neither left a file behind.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace zorvik::files
