// The data folder as a command-line run leaves it: private whoever made it first, and an open
// one from an earlier run closed with one line on standard error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// An image prompt: the run writes the instruction database and a context grant.
ProcessResult image_context_run(const TempDir& home) {
  return run_process({zorvik_bin(), "--cli-instructions-context", "make an image of a harbour"},
                     {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}}});
}

TEST(DataFolderAccess, ACommandLineRunMakesNothingOthersCanRead) {
  TempDir home;
  const ProcessResult run = image_context_run(home);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const fs::path data = home.path() / ".zorvik-studio";
  ASSERT_TRUE(fs::exists(data / "instructions.sqlite3"));
  ASSERT_FALSE(fs::is_empty(data / "context-grants"));
  EXPECT_EQ(entries_open_to_others(data), std::vector<std::string>{});
}

TEST(DataFolderAccess, AnOpenDataFolderIsClosedAtStartAndSaysSo) {
  TempDir home;
  const fs::path data = home.path() / ".zorvik-studio";
  fs::create_directory(data);
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);

  const ProcessResult first = image_context_run(home);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "[data-folder] " + data.string() + " was open to other users (mode 0755); it is now 0700\n");
  EXPECT_EQ(entries_open_to_others(data), std::vector<std::string>{});

  const ProcessResult second = image_context_run(home);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "");
}

// Runs that read no state (the smoke check, a refused action) leave an open folder as it is
// and say nothing about it; the next run that does read state closes it.
TEST(DataFolderAccess, OnlyARunThatReadsStateClosesAnOpenDataFolder) {
  TempDir home;
  const fs::path data = home.path() / ".zorvik-studio";
  fs::create_directory(data);
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  const std::map<std::string, std::string> env{{"HOME", home.path().string()}};
  const std::vector<std::vector<std::string>> stateless = {{"--smoke-check"}, {"--cli-unknown-action"}};
  for (const auto& args : stateless) {
    std::vector<std::string> argv{zorvik_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult run = run_process(argv, {.env = env});
    EXPECT_EQ(run.err.find("[data-folder]"), std::string::npos) << args.front() << ": " << run.err;
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::mask, fs::perms(0755)) << args.front();
  }
  const ProcessResult reading = image_context_run(home);
  ASSERT_EQ(reading.exit_code, 0) << reading.err;
  EXPECT_EQ(reading.err, "[data-folder] " + data.string() + " was open to other users (mode 0755); it is now 0700\n");
}

}  // namespace
}  // namespace zorvik::test
