// The file tools with a HOME that passes through a link above the home folder: the undo-record
// store opens, writes, edits, moves, copies and folders named through the link or with "~" are made
// at the home folder's real path, and the write is undone by its reference; a link below the home
// folder is still refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/broker/toolcall_fixture.h"
#include "core/files/manifest_fixture.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"
#include "core/files/write_tools.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zorvik::test::outcome;
using zorvik::test::read_text_file;
using zorvik::test::write_file;

class LinkedHomeTools : public broker::ToolCallHome {
 protected:
  RollbackScopeEnvelope scope = test::test_scope();
  zorvik::test::TempDir link_root;
  fs::path real;
  fs::path as_set;
  std::optional<zorvik::test::ScopedEnv> linked_env;

  void SetUp() override {
    broker::ToolCallHome::SetUp();
    if (IsSkipped()) return;
    // <link root>/home -> the home folder's parent, as a `/home` that points into `/var`.
    fs::create_directory_symlink(home.path().parent_path(), link_root.path() / "home");
    real = fs::canonical(home.path());
    as_set = link_root.path() / "home" / home.path().filename();
    linked_env.emplace("HOME", as_set.string());
  }
};

TEST_F(LinkedHomeTools, EveryUndoableToolWorksAtTheRealPathAndTheWriteIsUndone) {
  auto store = open_rollback_store();
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(*store, real / ".zorvik-studio" / "private-rollback-v2");

  write_file(real / "notes.txt", "before");
  write_file(real / "edit.txt", "old words");
  write_file(real / "move.txt", "moving");
  write_file(real / "copy.txt", "copied");
  const std::string through_link = (as_set / "notes.txt").string();
  auto written = execute_files_write(scope, 1h, through_link, "after");
  ASSERT_TRUE(written) << outcome(written);
  EXPECT_EQ((*written)["path"], (real / "notes.txt").string());
  EXPECT_EQ(read_text_file(real / "notes.txt"), "after");

  struct Case {
    std::string what;
    Result<Json> got;
  };
  std::vector<Case> cases;
  cases.push_back({"edit", execute_files_edit(scope, 1h, "~/edit.txt", {{"old", "new"}})});
  cases.push_back({"move", execute_files_move(scope, 1h, (as_set / "move.txt").string(), "~/sub/moved.txt", false)});
  cases.push_back({"copy", execute_files_copy(scope, 1h, "~/copy.txt", (as_set / "c.txt").string())});
  cases.push_back({"mkdir", execute_files_mkdir((as_set / "made" / "deep").string())});
  for (const Case& c : cases) EXPECT_EQ(outcome(c.got), "ok") << c.what;
  EXPECT_EQ(read_text_file(real / "edit.txt"), "new words");
  EXPECT_EQ(read_text_file(real / "sub" / "moved.txt"), "moving");
  EXPECT_EQ(read_text_file(real / "c.txt"), "copied");
  EXPECT_TRUE(fs::is_directory(real / "made" / "deep"));

  auto opened = open_rollback_reference((*written)["rollbackReference"].get<std::string>(), scope);
  ASSERT_TRUE(opened) << opened.error().message;
  auto restored = restore_rollback_locked(*opened, scope);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(restored->restored);
  EXPECT_EQ(read_text_file(real / "notes.txt"), "before");
}

TEST_F(LinkedHomeTools, ALinkBelowTheHomeFolderIsStillRefused) {
  zorvik::test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), real / "linked");
  write_file(elsewhere.path() / "kept.txt", "kept");
  for (const std::string& path : {std::string("~/linked/new.txt"), (as_set / "linked" / "kept.txt").string()}) {
    auto written = execute_files_write(scope, 1h, path, "x");
    EXPECT_EQ(outcome(written).substr(0, 16), "symlink_refused:") << path;
  }
  EXPECT_FALSE(fs::exists(elsewhere.path() / "new.txt"));
  EXPECT_EQ(read_text_file(elsewhere.path() / "kept.txt"), "kept");
}

}  // namespace
}  // namespace zorvik::files
