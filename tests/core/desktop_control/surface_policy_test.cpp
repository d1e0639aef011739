// The protected-surface policy over validated surfaces: which class refuses which window and in
// what order, whole-word matching, the normalised forms the tables are written in, and the
// cleaning of the probe's facts that every decision starts from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "core/desktop_control/active_surface.h"
#include "core/desktop_control/surface_policy.h"

namespace zorvik::desktop_control {
namespace {

// Checks the policy's decisions on hand-made records, without a display. Two table-driven suites,
// one for the policy and one for the cleaning of facts, each run a single body over named cases in
// which an empty label or code means acceptance. The remaining tests take the helpers underneath
// one at a time: normalising text, stripping suffixes, matching words and finding a path's file
// name. This builder gives its records one fixed window id and process id, so a case differs only
// in process name, path and title.
ActiveSurface surface(std::string process, std::string path, std::string title) {
  return {std::move(process), std::move(path), std::move(title), "0x2a00001", 4242};
}

struct PolicyCase {
  const char* name;
  ActiveSurface surface;
  // The refusal's label; empty when the surface is routine.
  std::string label;
};

// The suite has no name generator, so its tests are merely numbered; this text tells which case
// failed, where gtest would otherwise print the record's raw bytes.
void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

class ProtectedSurfacePolicy : public ::testing::TestWithParam<PolicyCase> {};

// The last word of a label tells which facts matched: the terminal class says host for a process
// and window for a title, and the finance class says application or window. The own boundary has
// one wording for both.
const std::string kTerminalHost = "a terminal, shell, or scripting host";
const std::string kFinanceWindow = "a financial, payment, or banking window";
const std::string kCredentialManager = "a password, keychain, or credential manager";
const std::string kOwnBoundary = "the Quillmere approval or review boundary";

// Some cases differ by a single separator. KeePassXC.exe normalises to the one word keepassxc,
// while keepass-xc.exe gives keepass and xc, and both must be refused. A title of punctuation
// alone normalises to nothing and must match nothing. A new row in the tables can turn one of the
// passing cases into a refusal, so they guard against rows that are too broad.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectedSurfacePolicy,
    ::testing::Values(
        // The process classes come before the titles: a shell titled like an invoice is a shell.
        PolicyCase{
            "PowerShellBeforeTitle",
            surface("powershell.exe", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "Invoice 2024"),
            kTerminalHost},
        PolicyCase{"BashChild", surface("bash", "/usr/bin/bash", "user@host: ~"), kTerminalHost},
        PolicyCase{"InvoiceDocument",
                   surface("soffice.bin", "/usr/lib/libreoffice/program/soffice.bin", "Invoice 2024.docx - Writer"),
                   kFinanceWindow},
        PolicyCase{"SignInPage",
                   surface("firefox-esr", "/usr/lib/firefox-esr/firefox-esr",
                           "Sign in to your account \xE2\x80\x94 Mozilla Firefox"),
                   "a password, keychain, credential, or authentication window"},
        // Plurals are other words.
        PolicyCase{"PluralWordsPass", surface("gedit", "/usr/bin/gedit", "notes on terminals and passwords"), ""},
        PolicyCase{"KeePassXCAnyCase", surface("KeePassXC.exe", "C:\\Program Files\\KeePassXC\\KeePassXC.exe", "db"),
                   kCredentialManager},
        PolicyCase{"KeePassLeadingWord", surface("keepass-xc.exe", "/opt/kp/keepass-xc.exe", "db"), kCredentialManager},
        PolicyCase{"PunctuationTitle", surface("gedit", "/usr/bin/gedit", "!!! -- ???"), ""},
        PolicyCase{"OwnProgram", surface("zorvik-studio", "/usr/local/bin/zorvik-studio", "Notes"), kOwnBoundary},
        // A path is no proof of whose window it is: the owner's programs in a checkout or folder
        // named after this program are the owner's.
        PolicyCase{"CheckoutNamedAfterProgram",
                   surface("gtk_notes_editor", "/home/ana/zorvik-studio/build/tests/gtk_notes_editor", "Notes"), ""},
        PolicyCase{"NotesFolder", surface("editor", "/home/ana/zorvik-notes/bin/editor", "Notes"), ""},
        PolicyCase{"OwnApprovalTitle", surface("gedit", "/usr/bin/gedit", "Quillmere: Approval"), kOwnBoundary},
        // The whole path is a candidate: a folder named Finance blocks what lies under it.
        PolicyCase{"FinanceFolder", surface("tool", "/home/ana/Finance/tool", "Report"),
                   "a financial, payment, or banking application"},
        PolicyCase{"ShellFolder", surface("runner", "/opt/zsh/runner", "Report"), kTerminalHost},
        // The executable's file name decides when the process name does not.
        PolicyCase{"ExecutableName", surface("python3", "/usr/bin/xterm", "Report"), kTerminalHost},
        // "dash" only as a whole word.
        PolicyCase{"DashboardPasses", surface("dashboard", "/usr/bin/dashboard", "Overview"), ""},
        // Among the title classes the first in order names the refusal.
        PolicyCase{"ShellBeforeFinanceTitle", surface("gedit", "/usr/bin/gedit", "terminal payment"),
                   "a terminal, shell, or scripting window"},
        PolicyCase{"ElevationTitle", surface("pkexec-agent", "/usr/libexec/agent", "Program wants to make changes"),
                   "an operating-system elevation prompt"},
        PolicyCase{"RoutineEditor", surface("gedit", "/usr/bin/gedit", "Holiday plans.txt"), ""}));

TEST_P(ProtectedSurfacePolicy, RefusesByTheFirstMatchingClass) {
  const PolicyCase& c = GetParam();
  const auto verdict = classify_protected_surface(c.surface);
  if (c.label.empty()) {
    // The streamed text is evaluated only when the check fails, so the error is not read from an
    // accepted verdict.
    EXPECT_TRUE(verdict.has_value()) << verdict.error().message;
    return;
  }
  // This has to be an ASSERT: the lines after it read the error, which exists only in a refusal.
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().code, "surface_blocked");
  EXPECT_EQ(verdict.error().message, "real-host desktop control is blocked while the active surface is " + c.label);
}

// This program's own windows are known by their process, whatever the process calls itself.
TEST(ProtectedSurfacePolicyOwnProcess, ThisProcessIsTheOwnBoundaryAndAnUnrelatedOneIsNot) {
  auto own = surface("gedit", "/usr/bin/gedit", "Notes");
  // Name, path and title are those of a routine editor, so only the process id can cause the
  // refusal.
  own.process_id = static_cast<std::uint32_t>(::getpid());
  const auto refused = classify_protected_surface(own);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "real-host desktop control is blocked while the active surface is " + kOwnBoundary);
  // The parent of this test is no process this program started.
  own.process_id = static_cast<std::uint32_t>(::getppid());
  // The same record passes once the id changes, which confirms that the id alone decided above.
  EXPECT_TRUE(classify_protected_surface(own).has_value());
}

// The counts stand in class order, 82 process rows and 58 title rows in all. Adding a row,
// dropping one or moving one to another class fails here until the numbers are changed too.
TEST(ProtectedSurfaceTables, RowsAreNormalisedAndCountedAsWritten) {
  std::vector<std::size_t> process_rows, title_rows;
  for (const auto& cls : protected_process_classes()) process_rows.push_back(cls.names.size());
  for (const auto& cls : protected_title_classes()) title_rows.push_back(cls.names.size());
  EXPECT_EQ(process_rows, (std::vector<std::size_t>{5, 18, 3, 33, 23}));
  EXPECT_EQ(title_rows, (std::vector<std::size_t>{9, 12, 4, 12, 21}));
  for (const auto& classes : {protected_process_classes(), protected_title_classes()}) {
    for (const auto& cls : classes) {
      // A row has to equal its own normal form. The text it is compared with is lower-case with
      // single spaces, so a row written as Sign-In could not equal any run of words in it.
      for (const std::string_view row : cls.names) EXPECT_EQ(normalize_match_text(row), row);
    }
  }
}

TEST(ProtectedSurfacePolicyInput, AnUnvalidatedRecordIsNeverClassified) {
  // The policy checks the record again instead of relying on its caller. Bad facts get a code
  // other than surface_blocked, so the two kinds of refusal can be told apart.
  auto zero = surface("gedit", "/usr/bin/gedit", "Notes");
  zero.process_id = 0;
  auto refused = classify_protected_surface(zero);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "surface_metadata_invalid");
  // Linux adds this suffix to a process's executable link once the file is gone, so the path no
  // longer names the program that is running.
  refused = classify_protected_surface(surface("sleep", "/tmp/copy/sleep (deleted)", "Notes"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the active process executable has been replaced or deleted");
}

TEST(MatchText, NormalisesLettersDigitsAndSeparators) {
  // Colon, backslash and dot separate words just as spaces do. The extension stays as a word of
  // its own here; taking it off is the job of strip_executable_suffix.
  EXPECT_EQ(normalize_match_text("C:\\Program Files\\KeePassXC\\KeePassXC.exe"),
            "c program files keepassxc keepassxc exe");
  // A run of separators becomes one space, and runs at either end vanish.
  EXPECT_EQ(normalize_match_text("  --Hello,\t World!! "), "hello world");
  EXPECT_EQ(normalize_match_text("...!"), "");
  // Full lower-casing may give more than one character; letters and digits of any script stay.
  EXPECT_EQ(normalize_match_text("\xC4\xB0stanbul"), "i\xCC\x87stanbul");
  EXPECT_EQ(normalize_match_text("\xC3\x84pfel \xD9\xA3"), "\xC3\xA4pfel \xD9\xA3");
  // The long dash separates words, and the sharp s is kept, not folded to ss, so the two spellings
  // stay different words. The literal is split because the e after \x9F would be read as another
  // hex digit.
  EXPECT_EQ(normalize_match_text("STRASSE\xE2\x80\x94Stra\xC3\x9F"
                                 "e"),
            "strasse stra\xC3\x9F"
            "e");

  EXPECT_EQ(strip_executable_suffix("WindowsTerminal.exe"), "windowsterminal");
  EXPECT_EQ(strip_executable_suffix("Calculator.app"), "calculator");
  EXPECT_EQ(strip_executable_suffix("soffice.bin"), "soffice");
  // Without a dot before it the word is the name itself, and stripping it would leave nothing to
  // match.
  EXPECT_EQ(strip_executable_suffix("exe"), "exe");
  // Only one suffix is taken off: .exe goes, then the dot in tool.bin becomes a space.
  EXPECT_EQ(strip_executable_suffix("tool.bin.exe"), "tool bin");
  EXPECT_EQ(strip_executable_suffix("zorvik-studio"), "zorvik studio");
}

TEST(MatchText, RowsMatchAsRunsOfWholeWords) {
  // One row has a single word and the other two, so the checks cover a match at the start, in the
  // middle and at the end of a text.
  const std::array<std::string_view, 2> rows{"keepass", "sign in"};
  EXPECT_TRUE(matches_whole_words("keepass", rows));
  EXPECT_TRUE(matches_whole_words("keepass xc", rows));
  EXPECT_TRUE(matches_whole_words("my keepass", rows));
  EXPECT_TRUE(matches_whole_words("please sign in now", rows));
  // The search has to go on after a near miss: signing begins like the row's first word, and the
  // real match follows it.
  EXPECT_TRUE(matches_whole_words("signing sign in", rows));
  EXPECT_FALSE(matches_whole_words("keepassxc", rows));
  EXPECT_FALSE(matches_whole_words("mykeepass", rows));
  // The end of a row must fall on the end of a word too; sign matches here, but into is not in.
  EXPECT_FALSE(matches_whole_words("sign into", rows));
  EXPECT_FALSE(matches_whole_words("", rows));
}

// An empty code selects the accepting branch, in which only the title is compared; a refused case
// is compared by code and message, and its title is ignored.
struct IdentityCase {
  const char* name;
  ActiveSurface surface;
  // The cleaned title, or the refusal's code and message.
  std::string title;
  std::string code;
  std::string message;
};

void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.name; }

class ActiveProcessIdentity : public ::testing::TestWithParam<IdentityCase> {};

// Blank facts are refused as unavailable, malformed ones as invalid. In a title white space is
// collapsed, U+0085 included, but another control character such as the bell is refused; in a path
// even a tab is refused. The lengths 4096 and 4097 stand on either side of the limit. The path "/
// //" is not blank, yet its only component is a space, so it has no file name. LongWindowId builds
// its record directly because the builder fixes the window id.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveProcessIdentity,
    ::testing::Values(IdentityCase{"WhiteSpaceCollapsed", surface("gedit", "/usr/bin/gedit", " a\tb\n\r\n c\xC2\x85 "),
                                   "a b c", "", ""},
                      IdentityCase{"BellRefused",
                                   surface("gedit", "/usr/bin/gedit",
                                           "a\x07"
                                           "b"),
                                   "", "surface_metadata_invalid", "window title contains control characters"},
                      IdentityCase{"SpacesOnly", surface("gedit", "/usr/bin/gedit", "    "), "",
                                   "surface_probe_unavailable", "the active window title is unavailable"},
                      IdentityCase{"LongProcessName", surface(std::string(300, 'p'), "/usr/bin/gedit", "t"), "",
                                   "surface_metadata_invalid", "process name exceeds 256 characters"},
                      IdentityCase{"TitleOf4096Passes", surface("gedit", "/usr/bin/gedit", std::string(4096, 't')),
                                   std::string(4096, 't'), "", ""},
                      IdentityCase{"TitleOf4097", surface("gedit", "/usr/bin/gedit", std::string(4097, 't')), "",
                                   "surface_metadata_invalid", "window title exceeds 4096 characters"},
                      IdentityCase{"TabInPath", surface("gedit", "/usr/bin/ged\tit", "t"), "",
                                   "surface_metadata_invalid", "executable path contains control characters"},
                      IdentityCase{"BlankPath", surface("gedit", "  ", "t"), "", "surface_probe_unavailable",
                                   "the active process executable path is unavailable"},
                      IdentityCase{"PathWithoutName", surface("gedit", "/ //", "t"), "", "surface_metadata_invalid",
                                   "the active process executable has no file name"},
                      IdentityCase{"LongWindowId",
                                   ActiveSurface{"gedit", "/usr/bin/gedit", "t", std::string(65, 'f'), 7}, "",
                                   "surface_metadata_invalid", "window id exceeds 64 characters"}));

TEST_P(ActiveProcessIdentity, CleansOrRefusesTheFacts) {
  const IdentityCase& c = GetParam();
  const auto checked = check_active_process_identity(c.surface);
  if (c.code.empty()) {
    // An ASSERT, because the next line reads the cleaned record, which a refusal does not have.
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_EQ(checked->window_title, c.title);
    return;
  }
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().code, c.code);
  EXPECT_EQ(checked.error().message, c.message);
}

TEST(SurfacePaths, FileNameIsTheLastNonEmptyComponent) {
  EXPECT_EQ(path_file_name_text("C:\\Windows\\notepad.exe"), "notepad.exe");
  EXPECT_EQ(path_file_name_text("C:\\Tools\\"), "Tools");
  EXPECT_EQ(path_file_name_text("/usr/bin/bash"), "bash");
  EXPECT_EQ(path_file_name_text("//"), std::nullopt);
  EXPECT_EQ(path_file_name_text(""), std::nullopt);
}

}  // namespace
}  // namespace zorvik::desktop_control
