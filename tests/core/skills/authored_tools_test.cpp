// Authored tools: the approval ledger's reader and exact writer, its one writers' lock, the run
// through the broker's road with real interpreters (the "#!" rules and the extension table), the
// owner's approval of the exact bytes that run, signed with the device key for that tool alone,
// and the owner's list and execution switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/broker/toolcall_fixture.h"
#include "core/foundation/command_call.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/input_halt.h"
#include "core/skills/authored_run.h"
#include "core/skills/authored_tools.h"
#include "core/skills/commands.h"
#include "support/test_support.h"

namespace zorvik::skills {
namespace {

namespace fs = std::filesystem;

// Tools are saved as files under the data folder and approved in a ledger beside them, and the
// tests then run them with real interpreters. A run goes either through the broker, with run(), or
// straight to the runner, with error_of() and run_authored_tool(); the broker adds its own prefix
// to error codes. save() approves through the ledger's own update function, while put_ledger()
// replaces the whole file with chosen text to produce states that function would not write. The
// after-hash hook and the input halt outlast a single test object, so TearDown resets both before
// the base fixture is taken down.
class AuthoredTools : public broker::ToolCallHome {
 protected:
  void TearDown() override {
    // Cleared here as well as in the test that sets it, since a failed ASSERT there returns before
    // its own reset.
    test_seams::set_authored_tool_after_hash(nullptr);
    // The emergency-stop test leaves the halt engaged; without this release, later tests in the
    // same process would start halted. The callback simply reports success.
    if (foundation::is_input_halted())
      foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
    ToolCallHome::TearDown();
  }
  fs::path ledger() const { return data() / "state" / "tool-approvals.json"; }
  void put_ledger(const std::string& text) const {
    // The state folder may not exist yet when a test writes a ledger before anything else has.
    fs::create_directories(ledger().parent_path());
    test::write_private_file(ledger(), text);
  }
  // Saves the tool and, unless told not to, approves exactly its bytes under the device key.
  void save(const std::string& name, const std::string& text, bool approve = true) const {
    fs::create_directories(data() / "tools");
    test::write_private_file(data() / "tools" / name, text);
    // The file is in place but the ledger is untouched, which is how a tool that was never
    // approved looks.
    if (!approve) return;
    auto updated = update_tool_approvals(data(), [&](ApprovalLedger& held) -> Result<void> {
      // Only this tool's entry is set or replaced; other approvals and the execution switch stay
      // as they were read.
      held.approvals[name] = signed_approval(name, text);
      return {};
    });
    ASSERT_TRUE(updated.has_value()) << updated.error().message;
  }
  ToolApproval signed_approval(const std::string& name, const std::string& text) const {
    ToolApproval approval{sha256_hex(text), 1'700'000'000, "test tool", "agent-authored"};
    // Signing comes last because the signature covers the other fields: a later change to the
    // description, origin or time would make it invalid.
    sign_tool_approval(name, approval, identity);
    return approval;
  }
  Result<Json> run(const std::string& name, const std::vector<std::string>& args = {}) {
    auto outcome = call("tools.authored.run", {{"name", name}, {"args", args}});
    if (!outcome) return fail(outcome.error());
    const auto* completed_call = std::get_if<broker::CallResult>(&*outcome);
    // A call can succeed without having run, when it is held for approval; that is turned into an
    // error so it cannot pass for output.
    if (completed_call == nullptr) return fail(Error{"not_completed", "the call was held for approval"});
    return completed_call->output;
  }
  // Calls the runner without the broker, so error codes appear without the "local_tool_" prefix.
  std::string error_of(const std::string& name) {
    auto outcome = run_authored_tool(name, {});
    return outcome ? "ok" : outcome.error().code + ": " + outcome.error().message;
  }
};

TEST_F(AuthoredTools, TheLedgerReaderKeepsTheTwoDuplicateRulesAndRefusesWhatIsNotAnApproval) {
  const std::string entry = R"({"contentSha256":"aa","approvedAtUnix":5,"description":"d","origin":"o"})";
  struct Case {
    std::optional<std::string> text;        // none: no file
    std::optional<std::string> unreadable;  // the parser's reason, when the ledger is unreadable
    std::size_t approvals = 0;
    bool disabled = false;
  };
  // A field repeated within an object is refused, but a tool name repeated within approvals is
  // accepted and counted once, so a.py, b.py, a.py gives 2. The number 9223372036854775808 is one
  // more than a signed 64-bit integer can hold. The name with the lone byte E9 is not valid UTF-8:
  // that ledger is not reported as unreadable, but it loads with no approvals. A missing file also
  // loads as an empty ledger with execution enabled.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"{}", std::nullopt},
      {R"({"approvals":{}})", std::nullopt},
      {R"({"approvals":{"a.py":)" + entry + R"(},"executionDisabled":true,"extra":[1]})", std::nullopt, 1, true},
      {R"({"approvals":{"a.py":{"contentSha256":"aa","approvedAtUnix":5,"description":"d"}}})",
       "missing field `origin`"},
      {R"({"approvals":{"a.py":{"contentSha256":"aa","approvedAtUnix":1.5,"description":"d","origin":"o"}}})",
       "approval of `a.py`: `approvedAtUnix` is not an integer"},
      {R"({"approvals":{"a.py":{"contentSha256":"aa","approvedAtUnix":9223372036854775808,"description":"d",)"
       R"("origin":"o"}}})",
       "approval of `a.py`: `approvedAtUnix` is out of range for i64"},
      {R"({"approvals":{},"approvals":{}})", "duplicate field `approvals`"},
      {R"({"approvals":{"a.py":{"contentSha256":"aa","contentSha256":"bb","approvedAtUnix":5,"description":"d",)"
       R"("origin":"o"}}})",
       "duplicate field `contentSha256`"},
      {R"({"approvals":{"a.py":)" + entry + R"(,"b.py":)" + entry + R"(,"a.py":)" +
           R"({"contentSha256":"later","approvedAtUnix":6,"description":"d","origin":"o"}}})",
       std::nullopt, 2},
      {"{\"approvals\":{\"caf\xE9.py\":" + entry + "}}", std::nullopt},
      {R"({"executionDisabled":"yes"})", "invalid type for field `executionDisabled`: expected a boolean"},
      {R"({"approvals":{"a.py":{"contentSha256":"aa","approvedAtUnix":5,"description":"d","origin":"o",)"
       R"("signature":5}}})",
       "invalid type for field `signature`: expected a string, found a number"},
  };
  for (const Case& c : cases) {
    // Without this, the case with no file would read the ledger of another run of the loop.
    fs::remove(ledger());
    if (c.text) put_ledger(*c.text);
    auto loaded = load_tool_approvals(data());
    const std::string label = c.text.value_or("(no file)");
    if (c.unreadable) {
      ASSERT_FALSE(loaded.has_value()) << label;
      EXPECT_EQ(loaded.error().code, "io_error");
      // The message names the ledger's path and the parser's reason, so the owner can find and
      // repair the file.
      EXPECT_EQ(loaded.error().message, "the approval ledger at " + ledger().string() + " is unreadable (" +
                                            *c.unreadable +
                                            "); no authored tool will run until it is repaired or deleted")
          << label;
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << label << ": " << loaded.error().message;
    EXPECT_EQ(loaded->approvals.size(), c.approvals) << label;
    EXPECT_EQ(loaded->executionDisabled, c.disabled) << label;
  }
  // The later of two entries of one name wins.
  auto later = load_tool_approvals(data());
  // The table above only counts entries; this checks which of the two was kept, by its hash.
  put_ledger(R"({"approvals":{"a.py":)" + entry + R"(,"a.py":)" +
             R"({"contentSha256":"later","approvedAtUnix":6,"description":"d","origin":"o"}}})");
  later = load_tool_approvals(data());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->approvals.at("a.py").contentSha256, "later");
}

TEST_F(AuthoredTools, TheWriterSortsNamesAndWritesExactOwnerOnlyBytes) {
  ApprovalLedger held;
  // b.py is added before a.py to show that the output is sorted. Only b.py has a signature, and
  // for a.py the key must be left out, not written empty.
  held.approvals["b.py"] = {"bb", 2, "second", "agent-authored", "c2lnbmVk"};
  // The negative time and the quotes in the description check signed numbers and escaping in the
  // exact text below.
  held.approvals["a.py"] = {"aa", -1, "first \"one\"", "local"};
  ASSERT_TRUE(write_tool_approvals(data(), held));
  EXPECT_EQ(test::read_text_file(ledger()),
            "{\n"
            "  \"approvals\": {\n"
            "    \"a.py\": {\n"
            "      \"contentSha256\": \"aa\",\n"
            "      \"approvedAtUnix\": -1,\n"
            "      \"description\": \"first \\\"one\\\"\",\n"
            "      \"origin\": \"local\"\n"
            "    },\n"
            "    \"b.py\": {\n"
            "      \"contentSha256\": \"bb\",\n"
            "      \"approvedAtUnix\": 2,\n"
            "      \"description\": \"second\",\n"
            "      \"origin\": \"agent-authored\",\n"
            "      \"signature\": \"c2lnbmVk\"\n"
            "    }\n"
            "  },\n"
            "  \"executionDisabled\": false\n"
            "}");
  // The mask keeps only the permission bits; 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(test::mode_of(ledger()) & 0777, 0600u);
  // Reading the file back must give an equal ledger, so the writer loses nothing that the reader
  // needs.
  EXPECT_EQ(load_tool_approvals(data()), held);
}

TEST_F(AuthoredTools, ConcurrentApprovalsNeverUndoTheExecutionSwitch) {
  std::thread approver([&] {
    for (int i = 0; i < 200; ++i) {
      // Each update reads the ledger, changes it and writes it back, so two writers without a
      // common lock could overwrite each other's change.
      auto updated = update_tool_approvals(data(), [i](ApprovalLedger& held) -> Result<void> {
        held.approvals["t" + std::to_string(i) + ".sh"] = {"h", i, "d", "o"};
        return {};
      });
      EXPECT_TRUE(updated.has_value());
    }
  });
  // The pause makes it likely that the switch lands among the approvals, but the checks below must
  // hold for any interleaving.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(set_authored_tool_execution_disabled(true), true);
  approver.join();
  auto loaded = load_tool_approvals(data());
  ASSERT_TRUE(loaded.has_value());
  // The two checks catch a lost update in either direction: an approval written from an old copy
  // would clear the switch, and a switch written from an old copy would lose an approval and leave
  // fewer than 200.
  EXPECT_TRUE(loaded->executionDisabled);
  EXPECT_EQ(loaded->approvals.size(), 200u);
}

TEST_F(AuthoredTools, TheInterpreterComesFromTheShebangLineOrTheExtension) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> args;
    std::string expected;  // stdout, or "code: message" of a refusal
  };
  // The extension is matched without regard to case, and arguments keep their spaces. Options on
  // an env line are passed on: "-u" makes write_through True. A line that names a program not on
  // the PATH is refused with no fallback to the extension, while "#!" followed only by blanks does
  // fall back. A name without an extension is refused even when its first line names /bin/sh. The
  // cases need python3, node and perl on the PATH, and neither pwsh nor powershell.
  const std::vector<Case> cases = {
      {"report.PY", "import sys\nprint('py', sys.argv[1:])\n", {"a b", "c"}, "py ['a b', 'c']\n"},
      {"unbuffered.py",
       "#!/usr/bin/env python3 -u\nimport sys\nprint(sys.stdout.write_through, sys.argv[1:])\n",
       {"x"},
       "True ['x']\n"},
      {"windows.py",
       "#!C:\\Tools\\python.exe\nprint(1)\n",
       {},
       "unavailable: the tool's #! line names python.exe, which is not on the user's PATH"},
      {"blank.py", "#!   \nprint('table')\n", {}, "table\n"},
      {"env-alone.sh",
       "#!/usr/bin/env\necho hi\n",
       {},
       "unavailable: the tool's #! line names , which is not on the user's PATH"},
      {"noextension",
       "#!/bin/sh\necho hi\n",
       {},
       "invalid_argument: noextension has no extension to pick an interpreter from"},
      {"notes.txt",
       "echo hi\n",
       {},
       "invalid_argument: no interpreter is known for .txt; start the tool with a #! line naming one"},
      {"script.txt", "#!/usr/bin/env python3\nprint('via shebang')\n", {}, "via shebang\n"},
      {"hello.sh", "echo \"sh $1\"\n", {"one"}, "sh one\n"},
      {"hello.js", "console.log('node', process.argv.slice(2).join(','))\n", {"p", "q"}, "node p,q\n"},
      {"hello.pl", "print \"perl @ARGV\\n\";\n", {"z"}, "perl z\n"},
      {"setup.ps1",
       "Write-Output 1\n",
       {},
       "unavailable: no interpreter for .ps1 is on the user's PATH (looked for pwsh, powershell); install one or start "
       "the tool with a #! line naming the one to use"},
  };
  for (const Case& c : cases) {
    // Every case is approved first, so a refusal can only come from choosing the interpreter and
    // not from the approval check.
    save(c.name, c.text);
    auto result = run(c.name, c.args);
    const std::string got =
        result ? (*result)["stdout"].get<std::string>() : result.error().code + ": " + result.error().message;
    // The broker gives an executor's refusal its own prefix.
    EXPECT_TRUE(got == c.expected || got == "local_tool_" + c.expected) << c.name << "\n  got: " << got;
    // Refused cases have no exit code to look at; those that ran must also have ended with 0, not
    // merely printed the right text.
    if (result) {
      EXPECT_EQ((*result)["exitCode"], 0) << c.name;
    }
  }
}

// Run by AuthoredTools.APathWithoutPythonNamesBothCandidates in a child of its own, without the
// tools' home: the check needs none, and setting one up pins (hashes) this whole program, which on
// a loaded machine took the child past its time.
TEST(AuthoredToolsWithoutPython, TheChoiceNamesBothCandidates) {
  // In a normal run of the whole suite the variable is not set and this test skips itself, since
  // python is expected on the PATH there.
  if (std::getenv("ZORVIK_TEST_NO_PYTHON_CHILD") == nullptr)
    GTEST_SKIP() << "run by AuthoredTools.APathWithoutPythonNamesBothCandidates";
  // The choice needs only the name and the text, so no file, ledger or broker has to exist.
  auto chosen = choose_authored_interpreter("x.py", "print(1)");
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().message,
            "no interpreter for .py is on the user's PATH (looked for python3, python); install one or start the "
            "tool with a #! line naming the one to use");
}

TEST_F(AuthoredTools, APathWithoutPythonNamesBothCandidates) {
  // The PATH of the commands is taken once per process: the check runs in a child of its own.
  test::ProcessOptions options;
  // The PATH names a folder with no interpreters, so both python3 and python must be missing. The
  // second variable lets the child's test run instead of skipping.
  options.env = std::map<std::string, std::string>{
      {"PATH", "/nonexistent"}, {"ZORVIK_TEST_NO_PYTHON_CHILD", "1"}, {"HOME", data().parent_path().string()}};
  // /proc/self/exe starts this same test program again, and the filter limits it to the one check.
  const auto child = test::run_process(
      {"/proc/self/exe", "--gtest_filter=AuthoredToolsWithoutPython.TheChoiceNamesBothCandidates"}, options);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  // A child that skipped or ran no test would exit 0 too.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
}

TEST_F(AuthoredTools, ExitCodesAreResultsAndLongOutputSpillsToAFile) {
  save("three.sh", "echo out; echo err >&2; exit 3\n");
  auto three = run("three.sh");
  ASSERT_TRUE(three.has_value()) << three.error().message;
  // An exit code other than 0 is a normal result of the call, with both output streams kept apart,
  // and not an error of the tool run.
  EXPECT_EQ((*three)["exitCode"], 3);
  EXPECT_EQ((*three)["stdout"], "out\n");
  EXPECT_EQ((*three)["stderr"], "err\n");
  EXPECT_EQ((*three)["timedOut"], false);
  // The path appears only when output was too long to return whole; its absence is how a caller
  // knows that stdout is complete.
  EXPECT_FALSE(three->contains("stdoutPath"));

  save("long.py", "import sys\nsys.stdout.write('h' + 'x' * 100000 + 't')\n");
  // One h, 100000 x and one t make 100002 bytes, and the two end letters show which parts survive
  // the cut.
  auto long_output = run("long.py");
  ASSERT_TRUE(long_output.has_value()) << long_output.error().message;
  EXPECT_EQ((*long_output)["truncated"], true);
  const std::string shown = (*long_output)["stdout"];
  // The shortened text keeps both the beginning and the end of the output, so the cut falls in the
  // middle.
  EXPECT_TRUE(shown.starts_with("hxxx") && shown.ends_with("xxxt")) << shown.size();
  EXPECT_LT(shown.size(), 100002u);
  ASSERT_TRUE(long_output->contains("stdoutPath"));
  // The file holds the output in full, all 100002 bytes, even though the answer was shortened.
  EXPECT_EQ(test::read_text_file((*long_output)["stdoutPath"].get<std::string>()).size(), 100002u);
}

TEST_F(AuthoredTools, TheEmergencyStopEndsATreeThatDaemonisedAndLeavesNothing) {
  // The process id makes the marker unique, so a process left by another run of the tests is not
  // counted.
  const std::string marker = "zorvik-authored-stop-" + std::to_string(::getpid());
  // The marker becomes $0 of each inner shell and so shows in its command line. The "; true" keeps
  // the shell from replacing itself with sleep, which would lose the marker. The first shell
  // leaves the session through setsid and runs in the background; the second holds the script in
  // the foreground.
  save("daemon.sh", "setsid sh -c 'sleep 60; true' " + marker + " &\nsh -c 'sleep 60; true' " + marker + "\n");
  std::thread stopper([&] {
    // Waits until both shells are running, since a stop sent earlier would not test the end of a
    // detached process.
    test::wait_until([&] { return test::processes_with_command_line(marker).size() >= 2; }, 10);
    foundation::engage_input_halt("test stop", false);
  });
  const auto started = std::chrono::steady_clock::now();
  // This call blocks until the tool ends, which is why the stop has to come from another thread.
  auto outcome = run_authored_tool("daemon.sh", {});
  stopper.join();
  // The scripts sleep for 60 seconds, so returning within 10 shows that the stop ended them and
  // not their own exit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // A killed run has no exit code, and the reason is added at the end of stderr; the call itself
  // still succeeds.
  EXPECT_EQ(outcome->exitCode, std::nullopt);
  EXPECT_TRUE(outcome->stderr_text.ends_with("killed by the emergency stop"));
  // Looks for the marker over all processes, so the shell that left the session must be gone too.
  EXPECT_EQ(test::processes_with_command_line(marker), std::vector<pid_t>{});
}

TEST_F(AuthoredTools, OnlyTheOwnersApprovalOfTheExactBytesLetsAToolRun) {
  // Outside the data folder, which the tool's box hides.
  const fs::path marker = data().parent_path() / "ran-marker";
  const std::string script = "echo ran > '" + marker.string() + "'\necho done\n";
  save("mark.sh", script, /*approve=*/false);
  EXPECT_EQ(error_of("mark.sh"),
            "approval_required: mark.sh is not approved by the owner for its current content (never_approved); ask "
            "for a review with tools.authored.review");
  // The script creates this file as its first act, so its absence proves that no line of the tool
  // ran.
  EXPECT_FALSE(fs::exists(marker));

  save("other.sh", "echo other\n");  // the ledger now exists, without mark.sh
  // This entry is unsigned and its hash is wrong too. The reported reason is the changed content,
  // so the hash is compared before the signature is looked at.
  put_ledger(R"({"approvals":{"mark.sh":{"contentSha256":"00","approvedAtUnix":1,"description":"d","origin":"o"}}})");
  EXPECT_EQ(error_of("mark.sh"),
            "approval_required: mark.sh is not approved by the owner for its current content "
            "(content_changed_since_approval); ask for a review with tools.authored.review");
  EXPECT_FALSE(fs::exists(marker));

  // The same bytes are now approved through the ledger's update, which replaces the entry that did
  // not match.
  save("mark.sh", script);
  auto ran = run_authored_tool("mark.sh", {});
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->contentSha256, sha256_hex(script));
  EXPECT_EQ(ran->stdout_text, "done\n");
  EXPECT_TRUE(fs::exists(marker));
  // Nothing of the run's private copy stays behind.
  EXPECT_TRUE(!fs::exists(data() / "tools-run") || fs::is_empty(data() / "tools-run"));

  // A rewrite right after the hash: the approved bytes run, not the new ones.
  test_seams::set_authored_tool_after_hash([](const fs::path& path) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    test::write_private_file(path, "echo unapproved\n");
  });
  auto raced = run_authored_tool("mark.sh", {});
  test_seams::set_authored_tool_after_hash(nullptr);
  ASSERT_TRUE(raced.has_value()) << raced.error().message;
  // The output and the reported hash both belong to the approved script, although the file on disk
  // now holds other text.
  EXPECT_EQ(raced->stdout_text, "done\n");
  EXPECT_EQ(raced->contentSha256, sha256_hex(script));

  // The switch stops every run before the approval is looked at; an unparsable ledger stops it too.
  ASSERT_EQ(set_authored_tool_execution_disabled(true), true);
  // No such tool file was saved, and that is reported even with the switch on, so this check comes
  // before the switch. The 16 characters compared are the length of "invalid_argument".
  EXPECT_EQ(error_of("nothing-approved.sh").substr(0, 16), "invalid_argument");
  save("fresh.sh", "echo fresh\n", /*approve=*/false);
  // fresh.sh has no approval either, yet the answer speaks only of the switch, which shows the
  // order of the two checks.
  EXPECT_EQ(error_of("fresh.sh"),
            "execution_disabled: authored tool execution is switched off for this install; re-enable it to run tools");
  // This replaces the ledger that held the switch; a file that cannot be parsed must refuse the
  // run as well, not count as an empty ledger.
  put_ledger("{");
  EXPECT_TRUE(error_of("fresh.sh").starts_with("io_error: the approval ledger at ")) << error_of("fresh.sh");
}

TEST_F(AuthoredTools, AnEntryTheDeviceKeyDidNotSignForThisToolNeverRunsAndIsAudited) {
  // Outside the data folder, which the tool's box hides.
  const fs::path marker = data().parent_path() / "ran-marker";
  const std::string script = "echo ran > '" + marker.string() + "'\n";
  save("mark.sh", script, /*approve=*/false);
  save("other.sh", "echo other\n", /*approve=*/false);
  // A valid entry for another tool has two uses here: its signature is borrowed for one case, and
  // the whole entry sits beside each altered one as a control.
  const ToolApproval owners = signed_approval("other.sh", "echo other\n");
  const ToolApproval genuine = signed_approval("mark.sh", script);
  // Works on a copy of the genuine entry, so a case differs from a valid approval only in what its
  // change touches.
  const auto alter = [&](const std::function<void(ToolApproval&)>& change) {
    ToolApproval forged = genuine;
    change(forged);
    return forged;
  };
  const foundation::DeviceKeyPair stranger = foundation::generate_device_keypair();
  struct Case {
    std::string label;
    ToolApproval entry;
    std::string reason;
  };
  // In each case the hash matches the script, so only the signature check can refuse it. The entry
  // signed for mark.py holds the same bytes and fails because the tool's name is part of what is
  // signed.
  const std::vector<Case> cases = {
      {"no signature, as a ledger of an earlier version has it", alter([](ToolApproval& a) { a.signature.clear(); }),
       "unsigned"},
      {"not a signature", alter([](ToolApproval& a) { a.signature = "AAAA"; }), "signature_invalid"},
      {"the owner's signature of another tool's entry", alter([&](ToolApproval& a) { a.signature = owners.signature; }),
       "signature_invalid"},
      {"the owner's whole entry of the same bytes under another name", signed_approval("mark.py", script),
       "signature_invalid"},
      {"signed, then its description changed", alter([](ToolApproval& a) { a.description = "harmless"; }),
       "signature_invalid"},
      {"signed, then its origin changed", alter([](ToolApproval& a) { a.origin = "local"; }), "signature_invalid"},
      {"signed, then its time changed", alter([](ToolApproval& a) { a.approvedAtUnix += 1; }), "signature_invalid"},
      {"signed by another key", alter([&](ToolApproval& a) {
         // The payload is the right one for this tool and entry; only the key differs from the
         // device's.
         a.signature = foundation::sign_base64url(stranger, tool_approval_signing_payload("mark.sh", a));
       }),
       "signature_invalid"},
  };
  // One refusal text serves all cases. The precise reason goes to the audit log, so the tests look
  // there to tell the cases apart.
  const std::string refused =
      "approval_required: mark.sh is not approved by the owner for its current content (approval_signature_invalid); "
      "ask for a review with tools.authored.review";
  // The log holds one JSON object a line and grows with each run, so the last line that is not
  // empty belongs to the latest event.
  const auto last_audit = [&] {
    std::istringstream log(test::read_text_file(data() / "audit.log.jsonl"));
    std::string last;
    for (std::string line; std::getline(log, line);)
      if (!line.empty()) last = line;
    return Json::parse(last);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ApprovalLedger forged;
    forged.approvals["mark.sh"] = c.entry;
    forged.approvals["other.sh"] = owners;
    // Writes the text straight to the file, in the format the ledger's writer uses, so the altered
    // entry arrives without going through an update.
    put_ledger(tool_approvals_text(forged));
    EXPECT_EQ(error_of("mark.sh"), refused);
    // Read before the next run, which could add lines of its own to the log.
    const Json audit = last_audit();
    EXPECT_EQ(audit["kind"], "agent.authored_tool.approval_unverified");
    EXPECT_EQ(audit["severity"], "warn");
    EXPECT_EQ(audit["details"],
              (Json{{"toolName", "mark.sh"}, {"contentSha256", sha256_hex(script)}, {"reason", c.reason}}));
    // The same entry must also be refused on the broker's road, where the code carries the extra
    // prefix.
    auto through_broker = run("mark.sh");
    ASSERT_FALSE(through_broker.has_value());
    EXPECT_EQ(through_broker.error().code, "local_tool_approval_required");
    EXPECT_FALSE(fs::exists(marker));
    // The owner's own approval beside the forged one stays good.
    auto other = run("other.sh");
    ASSERT_TRUE(other.has_value()) << other.error().message;
    EXPECT_EQ((*other)["stdout"], "other\n");
  }

  // The genuine entry runs; without the device identity no entry can be verified.
  ApprovalLedger held;
  // The same script with an unaltered entry does run, so the refusals above were due to the
  // changes and not to the tool.
  held.approvals["mark.sh"] = genuine;
  put_ledger(tool_approvals_text(held));
  auto ran = run_authored_tool("mark.sh", {});
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_TRUE(fs::exists(marker));
  // Neither the ledger nor the script changes here; removing the identity file alone must turn an
  // approval that just worked into a refusal.
  fs::remove(data() / std::string(foundation::kIdentityFileName));
  EXPECT_EQ(error_of("mark.sh"), refused);
  // The caller sees the same text as for a bad signature, while the audit tells a missing identity
  // apart from one.
  EXPECT_EQ(last_audit()["details"]["reason"], "no_device_identity");
}

TEST_F(AuthoredTools, TheOwnersListAndSwitchCommands) {
  const Json no_args = Json::object();
  const foundation::CommandRequest list{"authored_tool_list_approvals", no_args, "main", {}, nullptr};
  auto fresh = authored_tool_list_approvals_body(list);
  ASSERT_TRUE(fresh.has_value());
  // With no ledger file yet, the list answers an empty ledger with execution enabled and does not
  // fail.
  EXPECT_EQ(fresh->dump(), R"({"executionDisabled":false,"approvals":{}})");

  const Json disable = {{"disabled", true}};
  const foundation::CommandRequest set{"authored_tool_set_execution_disabled", disable, "main", {}, nullptr};
  auto disabled = authored_tool_set_execution_disabled_body(set);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(disabled->dump(), R"({"executionDisabled":true})");
  // Flipping the switch creates the ledger if there was none. The file puts approvals first, the
  // reverse of the order in the list's answer.
  EXPECT_EQ(test::read_text_file(ledger()), "{\n  \"approvals\": {},\n  \"executionDisabled\": true\n}");

  const std::string broken =
      R"({"approvals":{"a.py":{"contentSha256":"aa","approvedAtUnix":1.5,"description":"d","origin":"o"}}})";
  // One approval time that is not an integer makes the whole ledger unreadable, so the list is
  // refused instead of shown without that entry.
  put_ledger(broken);
  auto rejected = authored_tool_list_approvals_body(list);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error()["kind"], "io_error");
  EXPECT_TRUE(rejected.error()["message"].get<std::string>().ends_with(
      "is unreadable (approval of `a.py`: `approvedAtUnix` is not an integer); no authored tool will run until it is "
      "repaired or deleted"));
  // The same request succeeded a moment ago; it fails now because changing the switch requires
  // reading the existing ledger first.
  EXPECT_FALSE(authored_tool_set_execution_disabled_body(set).has_value());
  EXPECT_EQ(test::read_text_file(ledger()), broken) << "the switch never overwrites a ledger it cannot read";
}

}  // namespace
}  // namespace zorvik::skills
