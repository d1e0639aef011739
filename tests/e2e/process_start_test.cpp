// How the executable starts, seen from outside: what a command-line run maps, from the dynamic
// loader's own report (LD_DEBUG=files), and the hand-over of a desktop start to the desktop
// part beside the entry: same process, same arguments, and one line when the part is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// The file names the loader reports opening ("file=<name> [0];  needed by ..." or
// "... dynamically loaded by ..."), without their folders.
std::set<std::string> loaded_libraries(const std::string& report) {
  std::set<std::string> names;
  for (std::size_t at = report.find("file="); at != std::string::npos; at = report.find("file=", at + 5)) {
    const std::size_t start = at + 5;
    const std::size_t end = report.find_first_of(" ;\n", start);
    names.insert(fs::path(report.substr(start, end - start)).filename().string());
  }
  return names;
}

struct LoadCase {
  const char* name;
  std::vector<std::string> args;
  std::string out_prefix;
  std::vector<std::string> forbidden;  // file name prefixes
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kDesktopLibraries = {"libgtk", "libgdk", "libwebkit", "libjavascriptcoregtk",
                                                    "libX",   "libxcb"};

// Opened on first use: a command that needs none of them maps none, nor what they bring.
const std::vector<std::string> kOnDemandLibraries = {"libcurl", "libsecret", "libicu", "libzip", "libcrypto"};

class CommandLineLibraries : public ::testing::TestWithParam<LoadCase> {};

TEST_P(CommandLineLibraries, MapNoLibraryTheCommandDoesNotUse) {
  const LoadCase& c = GetParam();
  TempDir home;
  std::vector<std::string> argv{zorvik_bin()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ProcessResult r = run_process(
      argv, {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}, {"LD_DEBUG", "files"}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << r.out;
  const auto loaded = loaded_libraries(r.err);
  // The report is there: the C library is always among the files.
  ASSERT_TRUE(loaded.contains("libc.so.6")) << r.err;
  for (const auto& name : loaded) {
    for (const auto& prefix : c.forbidden) EXPECT_FALSE(name.starts_with(prefix)) << name << " was loaded";
  }
}

std::vector<std::string> with(std::vector<std::string> list, const std::vector<std::string>& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLineLibraries,
    ::testing::Values(
        LoadCase{"SmokeCheck", {"--smoke-check"}, "{\"smoke\":\"ok\"", with(kDesktopLibraries, kOnDemandLibraries)},
        LoadCase{"ToolList", {"--cli-tool-list"}, "[", with(kDesktopLibraries, kOnDemandLibraries)},
        LoadCase{"TasksList", {"--cli-tasks-list"}, "{", with(kDesktopLibraries, kOnDemandLibraries)},
        LoadCase{"InstructionsContext", {"--cli-instructions-context", "hello"}, "{\"ok\":true", kDesktopLibraries}),
    [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

// The entry copied alone into a folder, with `desktop` (a script, when given) as its desktop part.
fs::path entry_in(const TempDir& dir, const std::optional<std::string>& desktop) {
  // The entry finds its part through its own resolved path.
  const fs::path entry = fs::canonical(dir.path()) / "zorvik-studio";
  fs::copy_file(zorvik_bin(), entry);
  if (desktop) {
    const fs::path part = entry.parent_path() / fs::path(ZORVIK_DESKTOP_BIN).filename();
    std::ofstream(part) << *desktop;
    fs::permissions(part, fs::perms::owner_all);
  }
  return entry;
}

TEST(DesktopHandOver, TheDesktopPartRunsInThisProcessWithTheSameArguments) {
  TempDir dir;
  TempDir home;
  // The part reports its parent (the test, when it replaced the entry; the entry, had it been
  // started as a child), its arguments and its home.
  const fs::path entry = entry_in(dir, "#!/bin/sh\nprintf '%s\\n' \"$PPID\" \"$@\" \"$HOME\"\nexit 7\n");
  ProcessResult r = run_process({entry.string(), "--demo", "zorvik://open?x=1 2", "--Reset-Wizard"},
                                {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}}});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, std::to_string(::getpid()) + "\n--demo\nzorvik://open?x=1 2\n--Reset-Wizard\n" +
                       home.path().string() + "\n");
  EXPECT_EQ(r.err, "");
}

// The steps a start marks: "[startup-timing] <ms> <step>" lines, as the start-up bench reads them.
std::vector<std::string> startup_steps(const std::string& err) {
  std::vector<std::string> steps;
  const std::regex mark(R"(\[startup-timing\] [0-9]+\.[0-9]{3} ([^\n]*)\n)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), mark); it != std::sregex_iterator(); ++it)
    steps.push_back((*it)[1]);
  return steps;
}

TEST(DesktopHandOver, TheEntryMarksItsStepsOnlyWhenStartupTimingIsOne) {
  TempDir dir;
  const fs::path entry = entry_in(dir, "#!/bin/sh\nexit 0\n");
  const std::vector<std::string> marked = {"process entry", "hand-over to the desktop executable"};
  for (const auto& [value, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"1", marked}, {"0", {}}, {"true", {}}, {" 1", {}}}) {
    SCOPED_TRACE(value);
    TempDir home;
    ProcessResult r = run_process(
        {entry.string()},
        {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}, {"ZORVIK_STARTUP_TIMING", value}}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(startup_steps(r.err), expected) << r.err;
  }
}

TEST(DesktopHandOver, AMissingDesktopPartIsOneLineNamingItAndExitCode101) {
  TempDir dir;
  TempDir home;
  const fs::path entry = entry_in(dir, std::nullopt);
  const fs::path part = entry.parent_path() / fs::path(ZORVIK_DESKTOP_BIN).filename();
  ProcessResult r = run_process({entry.string(), "--demo"},
                                {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}}});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error while building zorvik studio: cannot start the desktop part " + part.string() +
                       ": No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(home.path() / ".zorvik-studio"));
}

}  // namespace
}  // namespace zorvik::test
