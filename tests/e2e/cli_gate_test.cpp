// The command-line gate and its table of flags, seen from outside: the built executable run with a
// temporary HOME, its output streams and exit code, and that no data folder appears. Runs
// that start the desktop application get no display here, so they stop at the shell's
// clear failure before anything is created.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zorvik::test {
namespace {

constexpr const char* kRefusal =
    " must be performed through the running Quillmere app so tenant binding, exact-action "
    "review, owner approval, audit, and emergency stop all apply.\n";
constexpr int kNoDisplay = 101;

struct GateCase {
  const char* name;
  std::vector<std::string> args;  // after the program's path
  int exit_code;
  std::string out;
  std::string err;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

std::string refused(const std::string& arg) { return arg + kRefusal; }

const std::string kDesktop = "error while building zorvik studio: cannot open the display (is DISPLAY set?)\n";
const std::string kSmoke = "{\"smoke\":\"ok\",\"skills\":40}\n";
// No data folder under the temporary HOME: the endpoint file cannot be found.
const std::string kSendWithoutApp =
    "--cli-send: cannot read protected local IPC endpoint: No such file or directory (os error 2)\n"
    "Is Quillmere running? Start it with `zorvik-studio --demo` first.\n";

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, PrintsAndExitsAsTheGateDecides) {
  const GateCase& c = GetParam();
  TempDir home;
  std::vector<std::string> argv{zorvik_bin()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ProcessResult r = run_process(argv, {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}}});
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".zorvik-studio"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateTest,
    ::testing::Values(
        GateCase{"UnknownCliFlag", {"--cli-delete-everything"}, 2, "", refused("--cli-delete-everything")},
        GateCase{"CliPrefixAlone", {"--cli-"}, 2, "", refused("--cli-")},
        GateCase{"ResetWizard", {"--reset-wizard"}, 2, "", refused("--reset-wizard")},
        GateCase{"ResetWizardOtherCaseStartsApp", {"--Reset-Wizard"}, kNoDisplay, "", kDesktop},
        GateCase{"ShortArgumentStartsApp", {"--cli"}, kNoDisplay, "", kDesktop},
        GateCase{"NoArgumentsStartsApp", {}, kNoDisplay, "", kDesktop},
        GateCase{"DemoStartsApp", {"--demo"}, kNoDisplay, "", kDesktop},
        GateCase{"UpperCaseCliIsNoFlag", {"--CLI-tasks-list"}, kNoDisplay, "", kDesktop},
        GateCase{"JoinedValueRefused", {"--cli-send=hello"}, 2, "", refused("--cli-send=hello")},
        GateCase{"OnlyFirstRefusedIsReported", {"--cli-a", "--cli-b"}, 2, "", refused("--cli-a")},
        GateCase{"ValueOfAllowedFlagRefused", {"--cli-send", "--cli-nope"}, 2, "", refused("--cli-nope")},
        GateCase{"RefusalBeforeAllowedCommand", {"--smoke-check", "--cli-x"}, 2, "", refused("--cli-x")},
        GateCase{"SendIsTestedFirst", {"--cli-tasks-list", "--cli-send", "hi"}, 1, "", kSendWithoutApp},
        GateCase{"AllowedFlagAsSendValue", {"--cli-send", "--cli-tasks-list"}, 1, "", kSendWithoutApp},
        GateCase{"SendWithoutText", {"--cli-tasks-status", "--cli-send"}, 2, "", "usage: --cli-send \"TEXT\"\n"},
        GateCase{"TasksStatusBlankId", {"--cli-tasks-status", "  "}, 2, "", "usage: --cli-tasks-status TASK_ID\n"},
        GateCase{"McpToolsWithoutServer", {"--cli-mcp-tools"}, 2, "", "usage: --cli-mcp-tools SERVER\n"},
        GateCase{"SmokeBeforeTasksList", {"--cli-tasks-list", "--smoke-check"}, 0, kSmoke, ""},
        GateCase{"SmokeAlone", {"--smoke-check"}, 0, kSmoke, ""},
        GateCase{"InstructionsContextFailsAsJson",
                 {"--cli-instructions-context", " \t"},
                 2,
                 "{\"error\":\"instruction context requires a non-empty prompt\",\"ok\":false}\n",
                 ""}),
    [](const ::testing::TestParamInfo<GateCase>& p) { return std::string(p.param.name); });

TEST(Gate, ProgramPathItselfIsExamined) {
  // Element 0 is examined too: a program started under a "--cli-" name is refused.
  ProcessResult r = run_process({zorvik_bin(), "--smoke-check"}, {.argv0 = "--cli-renamed"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, refused("--cli-renamed"));
}

// An answer that cannot be written fails the run with a line on standard error.
TEST(Gate, AnAnswerThatCouldNotBeWrittenFailsTheRun) {
  TempDir home;
  const std::map<std::string, std::string> env{{"HOME", home.path().string()}};
  const std::string bin = "'" + zorvik_bin() + "'";
  const std::string full = "error: the output could not be written: No space left on device (os error 28)\n";
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"exec " + bin + " --cli-instructions-context hello >/dev/full", full},
      {"exec " + bin + " --smoke-check >/dev/full", full},
  };
  for (const auto& [line, err] : runs) {
    SCOPED_TRACE(line);
    ProcessResult r = run_process({"/bin/sh", "-c", line}, {.env = env});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
  }
  // A JSON failure keeps its own exit code.
  ProcessResult failed =
      run_process({"/bin/sh", "-c", "exec " + bin + " --cli-instructions-context ' ' >/dev/full"}, {.env = env});
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_EQ(failed.err, full);
}

TEST(Gate, ClosedStandardOutputIsNoError) {
  // The reader of our standard output went away: the smoke check still exits cleanly.
  ProcessResult r = run_process({"/bin/sh", "-c", std::string("exec 1>&-; '") + zorvik_bin() + "' --smoke-check"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.signal, 0);
}

}  // namespace
}  // namespace zorvik::test
