// The three read-only file tools on real trees: line windows and their cap, lines split across
// the read's pieces, a window read from the start of a huge file without reading the rest,
// refusals, listing order, depth and the entry cap, protected entries left out, search filters
// and limits, agreement with GNU grep, the turn's stop and the emergency stop, and each tool
// through the broker's typed entry: once with its completed record, and a long search stopped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/broker/broker.h"
#include "core/broker/toolcall_fixture.h"
#include "core/files/tools.h"
#include "core/files/walk.h"
#include "core/foundation/input_halt.h"
#include "support/input_halt_reset.h"
#include "support/program_tools.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// Joins code and message, so one string comparison checks both.
std::string error_text(const Error& e) { return e.code + ": " + e.message; }

template <typename T>
std::string error_of(const Result<T>& r) {
  // A success becomes "ok", so a call that should have failed shows up as a plain text mismatch
  // instead of an access to an error that is not there.
  return r ? std::string("ok") : error_text(r.error());
}

using zorvik::test::write_file;

// Keeps the object's own iteration order, so comparing the result with a vector checks the order
// of the keys as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Fixture that calls the tools directly on a temporary home. The folder searched and listed lies
// inside that home, so "~" and relative paths can be tested beside absolute ones.
class ReadTools : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path home = temp.path() / "home";
  fs::path dir = home / "work";
  // Set from home, which is set from temp, so these members must keep their order. Being members,
  // they are in place before SetUp and the test body run.
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ScopedEnv fixed_env{"CFFIXED_USER_HOME", std::nullopt};

  void SetUp() override { fs::create_directories(dir); }
  // The halt is shared by the whole process. Clearing it here keeps a test that stops halfway
  // through from leaving it engaged for the next one.
  void TearDown() override { test::clear_input_halt(); }

  // A failing call is recorded as a test failure and answered with an empty Json, so the test body
  // goes on.
  Json read(const fs::path& file, std::optional<std::uint64_t> offset = std::nullopt,
            std::optional<std::uint64_t> limit = std::nullopt) {
    auto r = execute_files_read(file.string(), offset, limit);
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : Json();
  }
  // Takes the arguments by value because it fills in the gaps: the work folder when the path is
  // empty, and 500 matches when no limit is given. Calls that expect an error use
  // execute_files_search directly.
  Json search(FilesSearchArgs args) {
    if (args.path.empty()) args.path = dir.string();
    if (!args.max_results) args.max_results = 500;
    auto r = execute_files_search(args);
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : Json();
  }
  // For comparisons that must not depend on the order in which the walk meets the files. Repeated
  // hits collapse here, so tests that care about repeats use hits.
  std::set<std::string> hit_set(const Json& result) {
    const auto all = hits(result);
    return {all.begin(), all.end()};
  }
  // "relative/path:line" for each match, in answer order.
  std::vector<std::string> hits(const Json& result) {
    std::vector<std::string> out;
    for (const Json& m : result["matches"]) {
      out.push_back(fs::path(m["path"].get<std::string>()).lexically_relative(dir).string() + ":" +
                    std::to_string(m["line"].get<std::uint64_t>()));
    }
    return out;
  }
};

// Line i holds the number i, so the content of a window shows directly which lines were taken:
// offset 3 with limit 2 must give "3\n4\n".
std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST_F(ReadTools, ReadAnswersTheLineWindowItsCountsAndItsKeysInNameOrder) {
  write_file(dir / "empty.txt", "");
  write_file(dir / "crlf.txt", "a\r\nb\n");
  write_file(dir / "ten.txt", numbered_lines(10));
  write_file(dir / "four.txt", numbered_lines(4));
  write_file(dir / "open-end.txt", "x\ny\r");
  write_file(dir / "ill.txt", "caf\xc3\n\xff\xfe ok\n");
  struct Case {
    std::string file;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::string content;
    std::uint64_t lines;
    std::uint64_t total;
    std::uint64_t first;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"empty.txt", std::nullopt, std::nullopt, "", 0, 0, 1, false},
      {"empty.txt", 7, 2, "", 0, 0, 7, false},
      {"crlf.txt", std::nullopt, std::nullopt, "a\nb\n", 2, 2, 1, false},
      {"ten.txt", 0, std::nullopt, numbered_lines(10), 10, 10, 1, false},
      {"ten.txt", 10, std::nullopt, "10\n", 1, 10, 10, false},
      {"ten.txt", 3, 2, "3\n4\n", 2, 10, 3, true},
      {"four.txt", 3, 2, "3\n4\n", 2, 4, 3, false},
      // A "\r" without a "\n" after it stays in the line.
      {"open-end.txt", 2, std::nullopt, "y\r\n", 1, 2, 2, false},
      {"ill.txt", std::nullopt, std::nullopt, "caf\xef\xbf\xbd\n\xef\xbf\xbd\xef\xbf\xbd ok\n", 2, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.offset.value_or(999)));
    const Json out = read(dir / c.file, c.offset, c.limit);
    EXPECT_EQ(out["content"], c.content);
    EXPECT_EQ(out["lines"], c.lines);
    EXPECT_EQ(out["totalLines"], c.total);
    EXPECT_EQ(out["firstLine"], c.first);
    EXPECT_EQ(out["truncated"], c.truncated);
    // This is the size of the whole file on disk, not of the content returned: crlf.txt has 5
    // bytes but answers with 4.
    EXPECT_EQ(out["bytes"], fs::file_size(dir / c.file));
    EXPECT_EQ(out["path"], (dir / c.file).string());
  }
  EXPECT_EQ(keys_of(read(dir / "ten.txt")), (std::vector<std::string>{"bytes", "content", "firstLine", "lines", "path",
                                                                      "totalLines", "totalLinesExact", "truncated"}));
  // Unlike the empty file above, a file that has lines refuses an offset past its last one.
  EXPECT_EQ(error_of(execute_files_read((dir / "ten.txt").string(), 11, std::nullopt)),
            "invalid_args: offset 11 is past the end of " + (dir / "ten.txt").string() + ", which has 10 line(s)");
  // A relative path is the home folder's.
  EXPECT_EQ(execute_files_read("work/ten.txt", 2, 1).value()["content"], "2\n");
}

TEST_F(ReadTools, ReadKeepsLinesOnlyWhileTheContentStaysUnderTheCap) {
  const std::string fits(262142, 'a');  // with its "\n", one byte under the cap
  // The first line takes 262143 bytes with its "\n". Adding "b\n" would make 262145, over the cap
  // of 262144, so the window ends after one line.
  write_file(dir / "fits.txt", fits + "\nb\n");
  write_file(dir / "long.txt", std::string(300000, 'x') + "\nshort\n");
  // The text alone fills the cap exactly, and its "\n" makes 262145 bytes, so the line does not
  // fit and the content stays empty.
  write_file(dir / "exact.txt", std::string(262144, 'z') + "\n");

  Json out = read(dir / "fits.txt");
  EXPECT_EQ(out["content"], fits + "\n");
  EXPECT_EQ(out["lines"], 1);
  EXPECT_EQ(out["totalLines"], 2);
  EXPECT_EQ(out["truncated"], true);
  // Nothing after a line that does not fit is added, however short.
  out = read(dir / "long.txt");
  EXPECT_EQ(out["content"], "");
  EXPECT_EQ(out["lines"], 0);
  // Lines left out of the content are still counted.
  EXPECT_EQ(out["totalLines"], 2);
  EXPECT_EQ(out["truncated"], true);
  out = read(dir / "exact.txt");
  EXPECT_EQ(out["content"], "");
  EXPECT_EQ(out["truncated"], true);
  // Lines before the offset use up none of the cap, so the text after an oversized line can be
  // reached by starting past it.
  EXPECT_EQ(read(dir / "long.txt", 2)["content"], "short\n");
}

TEST_F(ReadTools, LinesSplitAcrossTheReadsPiecesReadAsWhole) {
  // One empty line, then 16-byte CRLF lines: the "\r" of line 65537 is the last byte of the
  // first piece and its "\n" the first of the second.
  std::string crlf = "\n";
  for (int i = 0; i < 65600; ++i) crlf += "abcdefghijklmn\r\n";
  // These two checks tie the test data to the chunk size. If the constant changes, the test stops
  // here instead of passing without a line ending that crosses the boundary.
  ASSERT_EQ(crlf[kReadChunkBytes - 1], '\r');
  ASSERT_EQ(crlf[kReadChunkBytes], '\n');
  write_file(dir / "crlf.txt", crlf);
  Json out = read(dir / "crlf.txt", 65537, 2);
  EXPECT_EQ(out["content"], "abcdefghijklmn\nabcdefghijklmn\n");
  EXPECT_EQ(out["totalLines"], 65601);

  // "é" (two bytes) across the same boundary: after 131071 lines of 8 bytes and 7 more bytes.
  std::string accent;
  // 131071 lines of 8 bytes make 1048568, and the 7 letters after them bring it to 1048575. The
  // first byte of "é" is then the last of the first piece, and decoding each piece on its own
  // would break the character.
  for (int i = 0; i < 131071; ++i) accent += "0123456\n";
  accent += "abcdefg\xc3\xa9tude\nnext\n";
  ASSERT_EQ(accent.substr(kReadChunkBytes - 1, 2), "\xc3\xa9");
  write_file(dir / "accent.txt", accent);
  out = read(dir / "accent.txt", 131072, 1);
  EXPECT_EQ(out["content"], "abcdefg\xc3\xa9tude\n");
  // The 131071 short lines, the accented one and "next".
  EXPECT_EQ(out["totalLines"], 131073);
  EXPECT_EQ(out["truncated"], true);
}

TEST_F(ReadTools, AWindowAtTheStartOfAHugeFileIsAnsweredWithoutReadingTheRest) {
  // 2 GiB of which only the first lines are written; the rest is one line of NUL bytes, past
  // the binary probe.
  std::string text;
  int written = 0;
  while (text.size() < 2 * kBinaryProbeBytes) text += "line " + std::to_string(++written) + "\n";
  const fs::path huge = dir / "huge.log";
  write_file(huge, text);
  // Extends the file without writing the data, so the test needs neither the time nor, on file
  // systems with sparse files, the disk space for 2 GiB.
  fs::resize_file(huge, std::uint64_t{2} << 30);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::string content;
    std::uint64_t lines;
  };
  const std::vector<Case> cases = {
      {3, "line 1\nline 2\nline 3\n", 3},
      // Without a limit the window is filled once the line of NUL bytes can no longer fit.
      {std::nullopt, text, static_cast<std::uint64_t>(written)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.value_or(0));
    const auto started = std::chrono::steady_clock::now();
    const Json out = read(huge, std::nullopt, c.limit);
    // The time limit is what shows that the rest is left unread, since the content would be the
    // same after a full pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(out["content"], c.content);
    EXPECT_EQ(out["lines"], c.lines);
    EXPECT_EQ(out["bytes"], std::uint64_t{2} << 30);
    // The written lines and the one begun after them: a lower bound, said to be one.
    EXPECT_EQ(out["totalLines"], written + 1);
    EXPECT_EQ(out["totalLinesExact"], false);
    EXPECT_EQ(out["truncated"], true);
  }
  // A window deep in a file that ends within the counting bound still gets the exact total.
  const Json exact = read(dir / "huge.log", 2, 1);
  EXPECT_EQ(exact["content"], "line 2\n");
  write_file(dir / "small.txt", numbered_lines(20));
  const Json small = read(dir / "small.txt", 2, 1);
  // The window is full after one line, yet counting goes on to the end of this small file, so the
  // total is exact.
  EXPECT_EQ(small["totalLines"], 20);
  EXPECT_EQ(small["totalLinesExact"], true);
}

TEST_F(ReadTools, EachToolEndsWithTheStopThatIsEngaged) {
  write_file(dir / "notes.txt", "needle\n");
  const std::string d = dir.string();
  struct Case {
    std::string tool;
    // Takes the token as a parameter, so the same call can run before the stop, after it, and with
    // no turn to stop at all.
    std::function<Result<Json>(std::stop_token)> run;
    std::string doing;
  };
  const std::vector<Case> cases = {
      {"files.read", [&](std::stop_token s) { return execute_files_read(d + "/notes.txt", 1, 1, s); },
       "reading " + d + "/notes.txt"},
      {"files.list", [&](std::stop_token s) { return execute_files_list(d, 1, s); }, "listing " + d},
      {"files.search", [&](std::stop_token s) { return execute_files_search({.query = "needle", .path = d}, s); },
       "searching " + d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::stop_source turn;
    // The call has to succeed first, so that the error after request_stop can only be due to the
    // stop.
    ASSERT_TRUE(c.run(turn.get_token())) << "runs while nothing is stopped";
    turn.request_stop();
    EXPECT_EQ(error_of(c.run(turn.get_token())), "cancelled: Stopped by user while " + c.doing + ".");
    foundation::engage_input_halt("test stop", false);
    // An empty token can never report a stop, so this error must come from the emergency stop.
    // Clearing it afterwards lets the next tool pass its first run.
    EXPECT_EQ(c.run({}).error().code, "input_halted");
    test::clear_input_halt();
  }

  // An emergency stop engaged and released again while the work runs still ends it.
  const WorkStops stops({}, "searching", d);
  EXPECT_EQ(stops.interrupted(), std::nullopt);
  foundation::engage_input_halt("test stop", false);
  test::clear_input_halt();
  // The halt is already released here, so looking at the current flag would find nothing. The
  // object must notice that a halt was engaged since it was built, which is also why one built
  // afterwards starts clear.
  ASSERT_FALSE(foundation::is_input_halted());
  const auto stopped = stops.interrupted();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, "input_halted");
  EXPECT_EQ(WorkStops({}, "searching", d).interrupted(), std::nullopt) << "new work starts after the release";
}

TEST_F(ReadTools, ReadRefusesFoldersLinksSpecialFilesBinaryAndProtectedFiles) {
  write_file(dir / "plain.txt", "hello\n");
  fs::create_symlink(dir / "plain.txt", dir / "link.txt");
  // A plain open for reading waits until a writer appears. A tool that opened the pipe that way
  // would hang here instead of answering not_a_file.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::string nul_late(9000, 'a');
  // Index 8192 is the first byte past the binary probe and 8191 the last one inside it. The two
  // files differ in that one byte, which pins the probe's exact length.
  nul_late[8192] = '\0';
  write_file(dir / "late-nul.txt", nul_late);
  std::string nul_early = nul_late;
  nul_early[8191] = '\0';
  write_file(dir / "early-nul.bin", nul_early);
  write_file(home / ".ssh" / "config", "Host *\n");
  const std::string d = dir.string();
  struct Case {
    std::string path;
    std::string expected;
  };
  // The protected file is an ordinary text file, so its place alone gets it refused. The last case
  // relies on a file system that tells upper from lower case, where the other spelling does not
  // exist.
  const std::vector<Case> cases = {
      {d, "is_a_directory: " + d + " is a directory. Use files.list to inspect it."},
      {d + "/link.txt", "symlink_refused: refusing to follow link or reparse point " + d + "/link.txt"},
      {d + "/pipe", "not_a_file: " + d + "/pipe is not a regular file"},
      {d + "/early-nul.bin",
       "binary_file: " + d + "/early-nul.bin is not a text file (9000 bytes). Reading it would return nothing useful."},
      {"~/.ssh/config", "protected_path: " + (home / ".ssh/config").string() +
                            " is protected host credential, browser, keychain, or authority state (ssh_credentials); "
                            "generic file tools cannot access it"},
      {d + "/Plain.txt",
       "path_not_found: " + d + "/Plain.txt does not exist. " + d + "/plain.txt does — use that exact spelling."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(execute_files_read(c.path, std::nullopt, std::nullopt)), c.expected) << c.path;
  }
  EXPECT_EQ(read(dir / "late-nul.txt")["lines"], 1);
}

TEST_F(ReadTools, ListWalksPreOrderToTheDepthWithoutFollowingLinksOrShowingProtectedEntries) {
  write_file(dir / "a.txt", "abc");
  write_file(dir / "sub" / "b.txt", "12345");
  write_file(dir / "sub" / "deeper" / "c.txt", "x");
  // A protected folder below the listed one. The exact sets below show that the folder is left out
  // together with its contents, and truncated stays false even so.
  write_file(dir / "sub" / ".ssh" / "id_ed25519", "secret");
  fs::create_symlink(dir / "a.txt", dir / "link");
  fs::create_directory_symlink(dir / "sub", dir / "sub-link");
  // Turns each entry into "relative path, kind, bytes, name", so one string comparison covers all
  // its fields, and checks the summary fields on every call.
  auto listed = [&](std::optional<std::uint64_t> depth) {
    auto r = execute_files_list(dir.string(), depth);
    EXPECT_TRUE(r) << error_of(r);
    std::vector<std::string> rows;
    for (const Json& e : (*r)["entries"]) {
      rows.push_back(fs::path(e["path"].get<std::string>()).lexically_relative(dir).string() + " " +
                     e["kind"].get<std::string>() + " " + std::to_string(e["bytes"].get<std::uint64_t>()) + " " +
                     e["name"].get<std::string>());
    }
    EXPECT_EQ((*r)["count"], rows.size());
    EXPECT_EQ((*r)["truncated"], false);
    EXPECT_EQ((*r)["path"], dir.string());
    EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"count", "entries", "path", "truncated"}));
    return rows;
  };
  const auto top = listed(std::nullopt);
  // Compared as sets because the order among siblings is not part of what is tested. Without a
  // depth only direct entries appear, and a link shows 0 bytes even though a.txt behind it has 3.
  EXPECT_EQ(std::set<std::string>(top.begin(), top.end()),
            (std::set<std::string>{"a.txt file 3 a.txt", "sub dir 0 sub", "link symlink 0 link",
                                   "sub-link symlink 0 sub-link"}));
  const auto all = listed(12);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{"a.txt file 3 a.txt", "sub dir 0 sub", "link symlink 0 link",
                                   "sub-link symlink 0 sub-link", "sub/b.txt file 5 b.txt", "sub/deeper dir 0 deeper",
                                   "sub/deeper/c.txt file 1 c.txt"}));
  // A folder comes right before its contents.
  const auto at = [&](const std::string& row) { return std::find(all.begin(), all.end(), row) - all.begin(); };
  EXPECT_LT(at("sub dir 0 sub"), at("sub/b.txt file 5 b.txt"));
  // deeper holds a single file, so in pre-order that file must be the very next row. The sub
  // folder has two children in either order, so the check above asks only for "before".
  EXPECT_EQ(at("sub/deeper dir 0 deeper") + 1, at("sub/deeper/c.txt file 1 c.txt"));
  const auto two = listed(2);
  // Four entries at the top plus b.txt and deeper inside sub. c.txt is on the third level and
  // stays out.
  EXPECT_EQ(two.size(), 6u);

  // A link to a folder as the root is followed; a file is refused.
  EXPECT_EQ(execute_files_list((dir / "sub-link").string(), 1).value()["count"], 2);
  EXPECT_EQ(error_of(execute_files_list((dir / "a.txt").string(), 1)),
            "not_a_directory: " + dir.string() + "/a.txt is a file. Use files.read.");
  EXPECT_EQ(error_of(execute_files_list((dir / "gone").string(), 1)).substr(0, 15), "path_not_found:");
}

TEST_F(ReadTools, ListStopsAtFiveHundredEntriesOnlyWhenMoreArrive) {
  for (int i = 0; i < 500; ++i) write_file(dir / "many" / ("f" + std::to_string(i)), "");
  auto exactly = execute_files_list((dir / "many").string(), 1);
  ASSERT_TRUE(exactly);
  EXPECT_EQ((*exactly)["count"], 500);
  EXPECT_EQ((*exactly)["truncated"], false);
  // Entry 501 is what turns truncated on. Exactly 500 entries are a complete answer, so reaching
  // the cap is not enough to report a cut.
  write_file(dir / "many" / "f500", "");
  auto more = execute_files_list((dir / "many").string(), 1);
  ASSERT_TRUE(more);
  EXPECT_EQ((*more)["count"], 500);
  EXPECT_EQ((*more)["entries"].size(), 500u);
  EXPECT_EQ((*more)["truncated"], true);
}

TEST_F(ReadTools, SearchFiltersByQuerySuffixIgnoredFoldersSizeAndKind) {
  write_file(dir / "main.rs", "fn needle() {}\n");
  write_file(dir / "Lib.Rs", "// needle here   \t\n");
  // Ends in "rs" without a dot, which tells a suffix of "rs" from one of ".rs" further down.
  write_file(dir / "bars", "needle\n");
  write_file(dir / "node_modules" / "pkg" / "index.js", "needle\n");
  write_file(dir / "appdata" / "notes.txt", "needle\n");
  write_file(dir / "big.txt", std::string(3 * 1024 * 1024, 'x') + "\nneedle\n");
  std::string binary = "needle\n";
  // Added as a character of its own, because a NUL inside the literal would end the string there.
  binary += '\0';
  write_file(dir / "blob.bin", binary);
  fs::create_symlink(dir / "main.rs", dir / "link.rs");
  write_file(dir / ".git" / "config", "needle\n");

  Json out = search({.query = "NEEDLE"});
  EXPECT_EQ(hit_set(out), (std::set<std::string>{"main.rs:1", "Lib.Rs:1", "bars:1", "appdata/notes.txt:1"}));
  // Scanned: the four matching files; the big, binary and linked ones and ignored folders not.
  EXPECT_EQ(out["filesScanned"], 4);
  EXPECT_EQ(out["truncated"], false);
  EXPECT_EQ(out["query"], "NEEDLE");
  EXPECT_EQ(out["root"], dir.string());
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"count", "filesScanned", "matches", "query", "root", "truncated"}));
  for (const Json& m : out["matches"]) {
    if (m["path"] == (dir / "Lib.Rs").string()) {
      // The file's line ends in blanks and a tab, which are cut from the text shown.
      EXPECT_EQ(m["text"], "// needle here");
    }
  }

  // The blank and the star are dropped and case is ignored, which leaves ".rs": it takes main.rs
  // and Lib.Rs but not bars.
  out = search({.query = "needle", .suffix = " *.RS"});
  EXPECT_EQ(hit_set(out), (std::set<std::string>{"main.rs:1", "Lib.Rs:1"}));
  out = search({.query = "needle", .suffix = "rs"});
  // Without the dot the name bars matches as well, which makes three.
  EXPECT_EQ(out["count"], 3);
  out = search({.query = "needle", .include_ignored = true});
  EXPECT_EQ(out["count"], 5);  // node_modules now; .git stays protected
  out = search({.query = "NEEDLE", .case_sensitive = true});
  EXPECT_EQ(out["count"], 0);
  // Files that were read count as scanned even when nothing in them matched.
  EXPECT_EQ(out["filesScanned"], 4);
}

TEST_F(ReadTools, SearchQueriesLimitsAndMatchTexts) {
  write_file(dir / "two.txt", "first match\nsecond match\n");
  write_file(dir / "words.txt", "ÉCOLE d'été\n x marks\nx\n" + std::string(450, 'y') + " match\n");
  // The folder does not exist either, so this also fixes the order of the checks: the query comes
  // before the path.
  EXPECT_EQ(error_of(execute_files_search({.query = "  ", .path = "/nonexistent"})), "invalid_args: query is empty");
  EXPECT_EQ(error_of(execute_files_search({.query = "x", .path = (dir / "two.txt").string()})),
            "not_a_directory: " + (dir / "two.txt").string() + " is a file, not a directory to search");

  // A leading blank is part of the query.
  Json out = search({.query = " x"});
  EXPECT_EQ(hits(out), (std::vector<std::string>{"words.txt:2"}));
  // Full lower-casing on both sides.
  out = search({.query = "école D'ÉTÉ"});
  EXPECT_EQ(hits(out), (std::vector<std::string>{"words.txt:1"}));
  EXPECT_EQ(out["matches"][0]["text"], "ÉCOLE d'été");
  out = search({.query = "match", .path = dir.string(), .max_results = 1});
  EXPECT_EQ(out["count"], 1);
  EXPECT_EQ(out["truncated"], true);
  out = search({.query = "first match", .max_results = 1});
  // The limit is reached, but no second match exists, so nothing was cut off. The search above has
  // more matches than its limit of one.
  EXPECT_EQ(out["truncated"], false);
  out = search({.query = "y match"});
  ASSERT_EQ(out["count"], 1);
  // The text shown is cut after 400 characters and marked with an ellipsis. The match sits near
  // character 450, so a hit's text need not contain the query.
  EXPECT_EQ(out["matches"][0]["text"], std::string(400, 'y') + "…");
}

TEST_F(ReadTools, CaseSensitiveSearchFindsWhatGrepFinds) {
  // Includes near misses: NEEDLE differs in case, and "eed" is a part of the query without
  // containing it.
  const std::vector<std::string> words = {"alpha", "Beta", "needle", "NEEDLE", "needles", "eed", "\tneedle\t"};
  for (int f = 0; f < 30; ++f) {
    std::string text;
    for (int line = 0; line < 20; ++line)
      text += words[(f * 7 + line * 3) % words.size()] + " " + std::to_string(line) + (line % 5 == 0 ? "\r\n" : "\n");
    write_file(dir / ("d" + std::to_string(f % 4)) / ("f" + std::to_string(f) + ".txt"), text);
  }
  const Json out = search({.query = "needle", .case_sensitive = true});
  ASSERT_EQ(out["truncated"], false);
  const auto found = hits(out);
  std::vector<std::string> expected;
  {
    // grep runs from the tree's root: its paths begin with "./".
    const auto in_dir = test::run_process({"/bin/sh", "-c", "cd '" + dir.string() + "' && grep -rnF needle ."});
    ASSERT_EQ(in_dir.exit_code, 0) << in_dir.err;
    std::istringstream lines(in_dir.out);
    for (std::string line; std::getline(lines, line);) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      // Cuts the "./" and everything after the second colon: "./d1/f1.txt:3:" and its text become
      // "d1/f1.txt:3". This works because the names made above contain no colon.
      expected.push_back(line.substr(2, first - 2) + ":" + line.substr(first + 1, second - first - 1));
    }
  }
  ASSERT_FALSE(expected.empty());
  // grep and the tool may walk the tree in different orders, so order is ignored, but a multiset
  // still notices a line reported twice.
  EXPECT_EQ(std::multiset<std::string>(found.begin(), found.end()),
            std::multiset<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(out["filesScanned"], 30);
}

// Fixture for calls that go through the broker, where the ledger and the records can be checked
// along with the answer.
class ReadToolCalls : public broker::ToolCallHome {
 protected:
  // Given to the next call and raised after it, so calls within one test do not share a number.
  std::uint32_t sequence = 1;

  void TearDown() override {
    test::clear_input_halt();
    broker::ToolCallHome::TearDown();
  }

  // Runs one call that is expected to complete and returns its output. An error, or an outcome of
  // a kind other than CallResult, is recorded as a failure and gives an empty Json.
  Json completed(const std::string& tool, const Json& args) {
    auto outcome = broker::run_planned_call(test::program_broker(), call_context(), sequence++, tool, args);
    EXPECT_TRUE(outcome) << error_of(outcome);
    const auto* result = outcome ? std::get_if<broker::CallResult>(&*outcome) : nullptr;
    EXPECT_NE(result, nullptr) << tool << " did not complete";
    EXPECT_EQ(last_records(1), "completed:dispatch_completed\n") << tool;
    return result ? result->output : Json();
  }
};

TEST_F(ReadToolCalls, EachToolAnswersThroughTheTypedEntryWithACompletedRecord) {
  write_file(home.path() / "notes" / "todo.txt", "buy milk\ncall Ada\n");
  Json out = completed("files.read", Json{{"path", "~/notes/todo.txt"}, {"offset", 2}});
  EXPECT_EQ(out["content"], "call Ada\n");
  EXPECT_EQ(out["totalLines"], 2);
  out = completed("files.list", Json{{"path", "~/notes"}});
  EXPECT_EQ(out["entries"][0]["name"], "todo.txt");
  out = completed("files.search", Json{{"path", "~/notes"}, {"query", "ada"}});
  // The file says "Ada" and the query "ada": a call that does not mention case is searched without
  // regard to it.
  EXPECT_EQ(out["count"], 1);
  EXPECT_EQ(out["matches"][0]["line"], 2);
  EXPECT_EQ(ledger_sql("SELECT group_concat(terminal_outcome, ',') FROM executions;"),
            "completed,completed,completed\n");
}

TEST_F(ReadToolCalls, ALongSearchEndsWithinASecondOfEitherStop) {
  // Text that is not ASCII is lower-cased line by line, the slowest way a file is searched: 60
  // files of 2 MiB of short lines take seconds.
  std::string text;
  while (text.size() + 64 < kSearchFileBytes) text += "É\n";
  const fs::path tree = home.path() / "tree";
  for (int i = 0; i < 60; ++i) {
    write_file(tree / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i) + ".txt"), text);
  }
  struct Case {
    std::string stop;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"turn", "local_tool_cancelled"}, {"all", "local_tool_input_halted"}}) {
    SCOPED_TRACE(c.stop);
    // Made anew for each case, since a stop once requested cannot be taken back.
    std::stop_source turn;
    broker::CallContext turn_context = call_context();
    turn_context.stop = turn.get_token();
    // Runs on its own thread so that this one can stop it. The lambda holds references to
    // turn_context and sequence, so both must stay alive and unchanged until the result is in. On
    // an early return the future's destructor waits for the call, as it does for std::async.
    auto running = std::async(std::launch::async, [&] {
      return broker::run_planned_call(test::program_broker(), turn_context, sequence, "files.search",
                                      Json{{"path", "~/tree"}, {"query", "needle"}});
    });
    // Stopped once it runs: its execution reserved, and a moment more for the search to start
    // (a loaded machine can take longer than that moment to admit the call).
    const auto reserved = [&] {
      return ledger_sql("SELECT count(*) FROM executions WHERE terminal_outcome IS NULL;") == "1\n";
    };
    // Waits up to 200 times 50 ms, about 10 seconds, and leaves early if the call has already
    // ended.
    for (int i = 0; i < 200 && !reserved(); ++i) {
      if (running.wait_for(50ms) != std::future_status::timeout) break;
    }
    // A search that finished by itself would prove nothing about stopping, so that is reported as
    // a failure of its own.
    if (running.wait_for(300ms) != std::future_status::timeout) {
      FAIL() << "the search ended before it was stopped: " << error_of(running.get());
    }
    // Taken before the stop is requested, so the second covers the whole way from the request to
    // the returned result.
    const auto stopped_at = std::chrono::steady_clock::now();
    if (c.stop == "turn") {
      turn.request_stop();
    } else {
      foundation::engage_input_halt("you pressed STOP ALL", false);
    }
    const auto outcome = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
    ASSERT_FALSE(outcome) << "the search completed";
    EXPECT_EQ(outcome.error().code, c.code);
    // The first 11 characters are "local_tool_", so the record is expected to end in "cancelled"
    // or "input_halted".
    EXPECT_EQ(last_records(1), "failed:host_dispatch_failed:" + c.code.substr(11) + "\n");
    test::clear_input_halt();
    // Raised only after running.get(), because the other thread reads it by reference.
    ++sequence;
  }
}

}  // namespace
}  // namespace zorvik::files
