// The status records as Git prints them, the body on repositories whose status outgrows the
// bounded output or whose tracked submodule settings ask Git into a submodule, and the Git tool
// thread: its name, and an operation that throws.
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/foundation/tool_thread.h"
#include "core/git/git_fixture.h"
#include "core/git/status.h"
#include "core/git/tools.h"

namespace zorvik::git {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Each record is two status characters, a space and a path ended by NUL, and a rename or copy in
// either column takes the next piece as its source. So "R  new", "old" and " M b" are three pieces
// but two entries.
TEST(GitStatusRecords, PiecesAreReadInGitsOrder) {
  using E = GitStatusEntry;
  // Empty pieces are skipped, while a record with an empty path is kept as an entry. In the last
  // case the two bytes of one UTF-8 letter fall into separate columns, so each alone is invalid
  // and becomes U+FFFD.
  const struct {
    std::string text;
    std::vector<GitStatusEntry> entries;
  } cases[] = {
      {"", {}},
      {"\0\0"s, {}},
      {"?? new.txt\0"s, {E{"?", "?", "new.txt", std::nullopt}}},
      {"R  new\0old\0 M b\0"s, {E{"R", " ", "new", "old"}, E{" ", "M", "b", std::nullopt}}},
      {" C copy\0src\0"s, {E{" ", "C", "copy", "src"}}},
      {"M  \0"s, {E{"M", " ", "", std::nullopt}}},
      {"A  a\0\0\0D  b\0"s, {E{"A", " ", "a", std::nullopt}, E{"D", " ", "b", std::nullopt}}},
      {"\xC3\xA9 x\0"s, {E{"\xEF\xBF\xBD", "\xEF\xBF\xBD", "x", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_porcelain_status(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << error_of(parsed);
    EXPECT_EQ(*parsed, c.entries) << c.text;
  }
  for (const auto& text : {"M\0"s, "MMx\0"s, "?? a\0xy\0"s})
    EXPECT_EQ(error_of(parse_porcelain_status(text)),
              "status_parse_failed: git status returned a malformed porcelain record")
        << text;
  // The text ends right after the new path, so the source piece that R calls for is not there.
  EXPECT_EQ(error_of(parse_porcelain_status("R  new\0"s)),
            "status_parse_failed: git status omitted the source path for a rename or copy");
}

class GitStatusBody : public GitRepoTest {};

// Far more than the bounded output holds: every entry is read from the whole output, while the
// result's output keeps its bounded rendering.
TEST_F(GitStatusBody, ManyEntriesAreAllRealWhileTheOutputIsBounded) {
  const fs::path repo = committed_repo("r");
  const std::string stem(180, 'n');
  for (int i = 0; i < 5000; ++i) std::ofstream(repo / (stem + std::to_string(i)));
  auto status = git_status_porcelain(repo.string());
  ASSERT_TRUE(status) << error_of(status);
  ASSERT_EQ(status->entries.size(), 5000u);
  std::set<std::string> paths;
  for (const auto& entry : status->entries) {
    EXPECT_EQ(entry.index_status + entry.worktree_status, "??");
    paths.insert(entry.path);
  }
  // The set drops duplicates, so 5000 paths here together with 5000 entries above mean that no
  // path was read twice.
  EXPECT_EQ(paths.size(), 5000u);
  EXPECT_TRUE(paths.contains(stem + "0") && paths.contains(stem + "4999"));
  EXPECT_TRUE(status->output.truncated);
  EXPECT_NE(status->output.stdout_text.find(" middle bytes omitted ...\n"), std::string::npos);
}

// The tracked submodule settings may ask for changes inside the submodule's worktree; Git is
// never sent there, where the submodule's own filter would run.
TEST_F(GitStatusBody, TrackedSubmoduleSettingsDoNotSendGitIntoTheSubmodule) {
  const fs::path sub = new_repo("sub");
  write(sub / "a.txt", "a\n");
  write(sub / ".gitattributes", "*.txt filter=mark\n");
  git(sub, {"add", "."});
  git(sub, {"commit", "-q", "-m", "first"});
  const fs::path top = committed_repo("top");
  // Git by default refuses to clone a submodule over the file transport, so this one command
  // allows it.
  git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "sub"});
  // With ignore set to none, a plain git status would also look for changed and untracked files
  // inside the submodule.
  write(top / ".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = " + sub.string() + "\n\tignore = none\n");
  git(top, {"commit", "-q", "-am", "with sub"});
  const fs::path marker = temp.path() / "filter-ran";
  // The filter is set only in the submodule's own configuration, after its checkout. It leaves the
  // marker when run and passes the content through cat unchanged.
  git(top / "sub", {"config", "filter.mark.clean", "touch '" + marker.string() + "'; cat"});
  // The index remembers the file's old time, so a status inside the submodule would have to read
  // the file again through the filter. Without this step Git could trust the index, and a missing
  // marker would prove nothing.
  fs::last_write_time(top / "sub" / "a.txt", fs::last_write_time(top / "sub" / "a.txt") + std::chrono::hours(1));

  auto status = git_status_porcelain(top.string());
  ASSERT_TRUE(status) << error_of(status);
  EXPECT_TRUE(status->entries.empty());
  EXPECT_FALSE(fs::exists(marker));
}

// Gives the name of the thread that reads it, so it has to be called inside the operation. getline
// drops the newline at the end.
std::string thread_name() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(GitToolThread, OperationsRunOnANamedThreadAndAThrowAnswersAsALostThread) {
  auto named = foundation::run_tool_operation<std::string>(kGitToolThread,
                                                           []() -> Result<std::string> { return thread_name(); });
  ASSERT_TRUE(named);
  // Linux keeps at most 15 bytes of a thread name, and this text is exactly 15 long.
  EXPECT_EQ(*named, "quillmere-git-t");

  auto thrown = foundation::run_tool_operation<std::string>(
      kGitToolThread, []() -> Result<std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(error_of(thrown), "runtime_failed: Git tool thread died: receiving on a closed channel");

  // An operation that returns an error, unlike one that throws, keeps its own code and message.
  auto failed = foundation::run_tool_operation<std::string>(
      kGitToolThread, []() -> Result<std::string> { return fail(tool_error_new("status_failed", "m")); });
  EXPECT_EQ(error_of(failed), "status_failed: m");
  // The earlier throw and failure do not stop a later operation from running and giving its value.
  auto again = foundation::run_tool_operation<int>(kGitToolThread, []() -> Result<int> { return 7; });
  EXPECT_EQ(again, 7);
}

}  // namespace
}  // namespace zorvik::git
