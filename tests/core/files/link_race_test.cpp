// Writes into a folder another user controls while that user swaps a folder on the way for a link
// into the owner's home, again and again: whatever each call answers, nothing it writes, moves or
// copies lands in the owner's folder, and nothing of the owner's is read into the other user's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/broker/toolcall_fixture.h"
#include "core/files/manifest_fixture.h"
#include "core/files/write_tools.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zorvik::test::read_text_file;
using zorvik::test::write_file;

constexpr int kRounds = 40;
constexpr uid_t kOtherUser = 65534;

// The round before the race is "pre", the rounds of the race are numbered.
std::string round_name(int i) { return i < 0 ? "pre" : std::to_string(i); }

// Every regular file below `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.symlink_status().type() == fs::file_type::regular) {
      out[fs::relative(entry.path(), root).string()] = read_text_file(entry.path());
    }
  }
  return out;
}

// SHARED/atk belongs to the other user: atk/sub/Documents is a real folder, atk/alt a link to the
// owner's home. The loop exchanges sub and alt, so SHARED/atk/sub/Documents is now the other
// user's folder and now the owner's ~/Documents.
class LinkRace : public broker::ToolCallHome {
 protected:
  RollbackScopeEnvelope scope = test::test_scope();
  zorvik::test::TempDir shared;
  fs::path atk = shared.path() / "atk";
  fs::path named = atk / "sub" / "Documents";
  fs::path owners = home.path() / "Documents";

  void SetUp() override {
    broker::ToolCallHome::SetUp();
    if (IsSkipped()) return;
    fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(named);
    fs::create_directories(owners);
    fs::create_directory_symlink(home.path(), atk / "alt");
    for (int i = -1; i < kRounds; ++i) {
      const std::string n = round_name(i);
      // The same names in both folders: a redirected call would act on the owner's file.
      for (const std::string& name :
           {"notes-" + n + ".txt", "e-" + n + ".txt", "m-" + n + ".txt", "mo-" + n + ".txt", "mo-dst-" + n + ".txt"}) {
        write_file(owners / name, "owner " + name + " old");
        write_file(named / name, "theirs " + name + " old");
      }
    }
    write_file(owners / "c-src.txt", "owner secret");
    write_file(named / "c-src.txt", "theirs to copy");
    if (::geteuid() == 0) {
      for (const auto& entry : fs::recursive_directory_iterator(atk)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0) << entry.path();
      }
      ASSERT_EQ(::lchown(atk.c_str(), kOtherUser, kOtherUser), 0);
    }
  }

  void TearDown() override {
    foundation::input_halt_release(nullptr);
    broker::ToolCallHome::TearDown();
  }
};

TEST_F(LinkRace, WritesEditsMovesAndCopiesNeverLandInTheOwnersFolder) {
  const auto before = files_below(owners);
  struct Call {
    std::string name;
    std::function<Result<Json>(const std::string& n)> run;
  };
  const auto at = [&](const std::string& leaf) { return (named / leaf).string(); };
  const std::vector<Call> calls = {
      {"write", [&](const std::string& n) { return execute_files_write(scope, 1h, at("notes-" + n + ".txt"), "new"); }},
      {"edit",
       [&](const std::string& n) {
         return execute_files_edit(scope, 1h, at("e-" + n + ".txt"), {{"old", "edited"}});
       }},
      {"move",
       [&](const std::string& n) {
         return execute_files_move(scope, 1h, at("m-" + n + ".txt"), at("moved-" + n + ".txt"), false);
       }},
      {"move over",
       [&](const std::string& n) {
         return execute_files_move(scope, 1h, at("mo-" + n + ".txt"), at("mo-dst-" + n + ".txt"), true);
       }},
      {"copy",
       [&](const std::string& n) { return execute_files_copy(scope, 1h, at("c-src.txt"), at("c-" + n + ".txt")); }},
  };
  // Without the other user at work, every call of the table completes.
  for (const Call& call : calls) {
    const auto got = call.run(round_name(-1));
    EXPECT_TRUE(got) << call.name << ": " << got.error().code << ": " << got.error().message;
  }
  const auto before_race = files_below(owners);
  EXPECT_EQ(before_race, before);
  std::map<std::string, int> completed;
  std::map<std::string, std::map<std::string, int>> refused;
  {
    // Exchanges without a pause: every call of the race runs across many swaps.
    zorvik::test::ExchangeLoop loop(atk / "sub", atk / "alt");
    if (!loop.as_other_user()) {
      std::cerr << "not root: the exchange loop runs as this user, not as another one\n";
    }
    for (int i = 0; i < kRounds; ++i) {
      for (const Call& call : calls) {
        const auto got = call.run(round_name(i));
        if (got) {
          ++completed[call.name];
        } else {
          ++refused[call.name][got.error().code];
        }
      }
    }
    EXPECT_GT(loop.swaps(), 0u);
  }
  // The owner's folder holds exactly what it held, and nothing of the owner's reached the other
  // user's folder, wherever its two names point now.
  EXPECT_EQ(files_below(owners), before);
  for (const fs::path& side : {atk / "sub", atk / "alt"}) {
    if (fs::is_symlink(side)) continue;
    for (const auto& [name, bytes] : files_below(side)) {
      EXPECT_FALSE(bytes.starts_with("owner")) << side / name << " holds " << bytes;
    }
  }
  // What the race came to, for whoever reads the log: most calls meet a link and are refused.
  for (const Call& call : calls) {
    std::cerr << call.name << ": " << completed[call.name] << " of " << kRounds << " completed;";
    for (const auto& [code, count] : refused[call.name]) std::cerr << " " << code << " " << count;
    std::cerr << "\n";
  }
}

}  // namespace
}  // namespace zorvik::files
