// shell.run through the broker's typed call entry with real /bin/sh and coreutils: how each
// shape of command starts, the limits (deadline, emergency stop), what a command leaves running,
// long output kept on disk while it is read, and the environment a command gets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/uuid.h"
#include "core/broker/toolcall_fixture.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/shell/output.h"
#include "core/shell/runner.h"
#include "platform/executable_lookup.h"
#include "platform/system.h"
#include "support/program_tools.h"
#include "support/secret_session.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::wait_until;

std::string lingering(const std::string& marker) { return "sh -c 'sleep 60; true' " + marker; }

class ShellRunCall : public ToolCallHome {
 protected:
  int turns = 0;

  void TearDown() override {
    if (foundation::is_input_halted())
      foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
    ToolCallHome::TearDown();
  }

  Result<CallOutcome> call(const Json& args) {
    CallContext turn = call_context();
    turn.turn_id = "turn-shell-" + std::to_string(++turns);
    return run_planned_call(test::program_broker(), turn, context.expected_sequence, "shell.run", args);
  }
  Json result_of(const Json& args) {
    auto outcome = call(args);
    EXPECT_TRUE(outcome) << args.dump() << ": " << outcome.error().code << ": " << outcome.error().message;
    if (!outcome) return Json();
    const auto* done = std::get_if<CallResult>(&*outcome);
    EXPECT_NE(done, nullptr) << "shell.run was held";
    return done ? done->output : Json();
  }
  std::string error_of(const Json& args) {
    auto outcome = call(args);
    return outcome ? "ok" : outcome.error().code + ": " + outcome.error().message;
  }
  fs::path folder(const std::string& name) const {
    const fs::path made = home.path() / name;
    fs::create_directories(made);
    return made;
  }
  fs::path run_folders() const { return data() / "shell-output"; }
};

TEST_F(ShellRunCall, EachShapeStartsAsTheResultShows) {
  const fs::path work = folder("work");
  const fs::path spaced = folder("dir with spaces");
  { std::ofstream(spaced / "tool") << "#!/bin/sh\necho from-tool \"$#\"\n"; }
  fs::permissions(spaced / "tool", fs::perms::owner_all);
  const std::string git = platform::resolve_executable_on_path("git")->string();
  const std::string python = platform::resolve_executable_on_path("python3")->string();
  const std::string cat = platform::resolve_executable_on_path("cat")->string();
  struct Case {
    Json args;
    Json expected;  // command, args, shellLine (null: absent), exitCode and stdout of the result
  } cases[] = {
      {{{"command", "echo hi | cat"}},
       {{"command", "/bin/sh"},
        {"args", {"-c", "echo hi | cat"}},
        {"shellLine", "echo hi | cat"},
        {"exitCode", 0},
        {"stdout", "hi\n"}}},
      {{{"command", "  echo padded  "}},
       {{"command", "/bin/sh"},
        {"args", {"-c", "echo padded"}},
        {"shellLine", "echo padded"},
        {"exitCode", 0},
        {"stdout", "padded\n"}}},
      {{{"command", "git"}, {"args", {"status", "--short"}}},
       {{"command", git}, {"args", {"status", "--short"}}, {"shellLine", nullptr}, {"exitCode", 128}, {"stdout", ""}}},
      {{{"command", "python3"}},
       {{"command", python}, {"args", Json::array()}, {"shellLine", nullptr}, {"exitCode", 0}, {"stdout", ""}}},
      {{{"command", "ech*"}},
       {{"command", "/bin/sh"}, {"args", {"-c", "ech*"}}, {"shellLine", "ech*"}, {"exitCode", 127}, {"stdout", ""}}},
      {{{"command", (spaced / "tool").string()}},
       {{"command", (spaced / "tool").string()},
        {"args", Json::array()},
        {"shellLine", nullptr},
        {"exitCode", 0},
        {"stdout", "from-tool 0\n"}}},
      {{{"command", "cat"}, {"stdin", "fed\nthrough\n"}},
       {{"command", cat},
        {"args", Json::array()},
        {"shellLine", nullptr},
        {"exitCode", 0},
        {"stdout", "fed\nthrough\n"}}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.args.dump());
    c.args["cwd"] = work.string();
    const Json result = result_of(c.args);
    const Json seen = {{"command", result["command"]},
                       {"args", result["args"]},
                       {"shellLine", result.contains("shellLine") ? result["shellLine"] : Json(nullptr)},
                       {"exitCode", result["exitCode"]},
                       {"stdout", result["stdout"]}};
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(result["cwd"], work.string());
    EXPECT_EQ(result["timedOut"], false);
    EXPECT_EQ(result["halted"], false);
    EXPECT_EQ(result["approvalPending"], false);
    EXPECT_EQ(result["truncated"], false);
    EXPECT_EQ(result["stdoutBytes"], c.expected["stdout"].get<std::string>().size());
  }
  // No cwd: the home folder.
  EXPECT_EQ(result_of({{"command", "pwd"}})["stdout"], home.path().string() + "\n");
  EXPECT_EQ(last_records(3),
            "attempted:dispatch_attempted,intent_persisted:dispatch_authorized,completed:dispatch_completed\n");
}

TEST_F(ShellRunCall, CommandsThatCannotStartAreRefusedWithTheirReason) {
  const fs::path work = folder("work");
  { std::ofstream(work / "plain.txt") << "text\n"; }
  { std::ofstream(work / "notexec") << "#!/bin/sh\n"; }
  const std::string path_entries = platform::command_environment_value("PATH").value_or("");
  const struct {
    Json args;
    std::string expected;
  } cases[] = {
      {{{"command", "no%such"}},
       "local_tool_command_not_found: no%such is not on the user's PATH (" + path_entries +
           "). Install it, or pass its absolute path; toolchains.list shows what is available."},
      {{{"command", "zorvik-no-such-program"}, {"args", {"x"}}},
       "local_tool_command_not_found: zorvik-no-such-program is not on the user's PATH (" + path_entries +
           "). Install it, or pass its absolute path; toolchains.list shows what is available."},
      {{{"command", "sub/tool"}}, "local_tool_command_not_found: sub/tool does not exist under " + work.string()},
      {{{"command", "/nonexistent/tool"}}, "local_tool_command_not_found: /nonexistent/tool does not exist"},
      {{{"command", "./notexec"}},
       "local_tool_permission_denied: " + (work / "./notexec").string() + " exists but is not executable by this user"},
      {{{"command", "ls"}, {"cwd", (work / "plain.txt").string()}},
       "local_tool_not_a_directory: shell.run cwd " + (work / "plain.txt").string() + " is not a directory"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.args.dump());
    if (!c.args.contains("cwd")) c.args["cwd"] = work.string();
    EXPECT_EQ(error_of(c.args), c.expected);
  }
  // What the argument contract lets through to the runner, and the runner's own checks for
  // requests that other callers build.
  const struct {
    shell::ShellRunRequest request;
    std::string expected;
  } direct[] = {
      {{.command = " \t "}, "invalid_args: command is empty"},
      {{.command = std::string("ls\0x", 4)}, "invalid_args: command contains a NUL byte"},
      {{.command = "ls", .args = {std::string("a\0", 2)}}, "invalid_args: an argument contains a NUL byte"},
      {{.command = "ls", .cwd = (work / "plain.txt").string()},
       "not_a_directory: " + (work / "plain.txt").string() + " is not a directory to run in"},
  };
  for (const auto& c : direct) {
    auto refused = shell::run_shell_command(c.request);
    ASSERT_FALSE(refused) << c.expected;
    EXPECT_EQ(refused.error().code + ": " + refused.error().message, c.expected);
  }
}

TEST_F(ShellRunCall, ADeadlineEndsTheCommandWithItsNote) {
  const auto started = Clock::now();
  const Json result = result_of({{"command", "echo before; sleep 5"}, {"timeoutMs", 1000}});
  EXPECT_LT(Clock::now() - started, 4s);
  EXPECT_EQ(result["timedOut"], true);
  EXPECT_EQ(result["halted"], false);
  EXPECT_EQ(result["exitCode"], nullptr);
  EXPECT_EQ(result["stdout"], "before\n");
  EXPECT_EQ(result["stderr"],
            "[quillmere] killed after the 1000ms timeout. Re-run with a larger timeoutMs if it needed longer.");
  EXPECT_EQ(result["stderrBytes"], 0);
  // Text already on standard error gets the note on a line of its own.
  EXPECT_EQ(result_of({{"command", "printf oops >&2; sleep 5"}, {"timeoutMs", 1000}})["stderr"],
            "oops\n[quillmere] killed after the 1000ms timeout. Re-run with a larger timeoutMs if it needed longer.");

  EXPECT_EQ(shell::effective_timeout_ms(std::nullopt), 600000U);
  EXPECT_EQ(shell::effective_timeout_ms(1000), 1000U);
  EXPECT_EQ(shell::effective_timeout_ms(10), 1000U);
  EXPECT_EQ(shell::effective_timeout_ms(99'000'000), 7200000U);
}

// The stop engaged while a command runs ends its tree at once. The broker reports such a call as
// of unknown outcome; the runner's own outcome says halted, with its note.
TEST_F(ShellRunCall, TheEmergencyStopEndsARunningCommandAndRefusesNewOnes) {
  const std::string marker = "zorvik-halt-" + random_uuid_text();
  std::atomic<Clock::rep> engaged_at{0};
  const auto engage_when_running = [&] {
    return std::thread([&] {
      wait_until([&] { return test::processes_with_command_line(marker).size() >= 2; }, 10);
      engaged_at = Clock::now().time_since_epoch().count();
      foundation::engage_input_halt("test stop", false);
    });
  };
  const std::string line = "(setsid " + lingering(marker) + " &); " + lingering(marker);

  std::thread stopper = engage_when_running();
  auto started = Clock::now();
  EXPECT_EQ(error_of({{"command", line}}).substr(0, 40), "local_tool_effect_outcome_indeterminate:");
  EXPECT_LT(Clock::now() - started, 5s);
  stopper.join();
  EXPECT_EQ(test::processes_with_command_line(marker), std::vector<pid_t>{});
  EXPECT_EQ(error_of({{"command", "true"}}).substr(0, 24), "local_tool_input_halted:");
  foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });

  stopper = engage_when_running();
  shell::ShellRunRequest request;
  request.command = line;
  auto outcome = shell::run_shell_command(request);
  const auto reaction = Clock::now() - Clock::time_point(Clock::duration(engaged_at.load()));
  stopper.join();
  // One slice of 100 ms to notice, then the kill of the tree.
  EXPECT_LT(reaction, 1s);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->halted);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, std::nullopt);
  EXPECT_EQ(outcome->stderr_text, "[quillmere] killed by the emergency stop");
  EXPECT_EQ(test::processes_with_command_line(marker), std::vector<pid_t>{});
  auto refused = shell::run_shell_command(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code + ": " + refused.error().message,
            "input_halted: the emergency stop is engaged, so no command may be started. Release it from the "
            "Quillmere window to continue.");
}

TEST_F(ShellRunCall, NothingTheCommandStartedOutlivesIt) {
  const std::string marker = "zorvik-tree-" + random_uuid_text();
  const std::string shapes[] = {
      lingering(marker) + " & echo ok",
      "setsid " + lingering(marker) + " & echo ok",
      "( " + lingering(marker) + " & ) ; echo ok",
      "( setsid " + lingering(marker) + " & ) ; echo ok",
  };
  for (const auto& line : shapes) {
    SCOPED_TRACE(line);
    const auto started = Clock::now();
    const Json result = result_of({{"command", line}});
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(result["stdout"], "ok\n");
    EXPECT_EQ(result["exitCode"], 0);
    EXPECT_EQ(test::processes_with_command_line(marker), std::vector<pid_t>{});
  }
  // At the deadline too.
  const Json timed =
      result_of({{"command", "(setsid " + lingering(marker) + " &); " + lingering(marker)}, {"timeoutMs", 1000}});
  EXPECT_EQ(timed["timedOut"], true);
  EXPECT_EQ(test::processes_with_command_line(marker), std::vector<pid_t>{});
}

// The test process is killed outright while the runner runs a command: the command's tree ends
// with it.
TEST_F(ShellRunCall, KillingTheProgramEndsTheCommandsItRuns) {
  const std::string marker = "zorvik-crash-" + random_uuid_text();
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    shell::ShellRunRequest request;
    request.command = "(setsid " + lingering(marker) + " &); " + lingering(marker);
    (void)shell::run_shell_command(request);
    _exit(0);
  }
  ASSERT_TRUE(wait_until([&] { return test::processes_with_command_line(marker).size() >= 2; }, 10));
  kill(runner, SIGKILL);
  waitpid(runner, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return test::processes_with_command_line(marker).empty(); }, 3.5));
}

TEST_F(ShellRunCall, LongOutputIsKeptWholeOnDiskWithHeadAndTailInline) {
  const Json fits = result_of({{"command", "head -c 98304 /dev/zero | tr '\\0' a"}});
  EXPECT_EQ(fits["truncated"], false);
  EXPECT_EQ(fits["stdout"], std::string(98304, 'a'));
  EXPECT_FALSE(fits.contains("stdoutPath"));
  EXPECT_FALSE(fs::exists(run_folders()));

  // An old run folder, and one dated in the future: the first is removed, the second stays.
  const fs::path old_run = run_folders() / "old-run";
  const fs::path future_run = run_folders() / "future-run";
  fs::create_directories(old_run);
  fs::create_directories(future_run);
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(old_run, now - std::chrono::hours(24 * 8));
  fs::last_write_time(future_run, now + std::chrono::hours(24));

  // 16383 'a', then a three-byte character across byte 16384, then 'b' to 98305 bytes.
  const std::string line =
      "printf '%16383s' '' | tr ' ' a; printf '\\342\\202\\254'; head -c 81919 /dev/zero | tr '\\0' b";
  const Json spilled = result_of({{"command", line}});
  EXPECT_EQ(spilled["truncated"], true);
  EXPECT_EQ(spilled["stdoutBytes"], 98305);
  EXPECT_EQ(spilled["stdoutOmittedBytes"], 0);
  ASSERT_TRUE(spilled.contains("stdoutPath"));
  const fs::path kept = spilled["stdoutPath"].get<std::string>();
  EXPECT_EQ(kept.filename(), "stdout.log");
  EXPECT_EQ(kept.parent_path().parent_path(), run_folders());
  EXPECT_EQ(test::read_text_file(kept).size(), 98305U);
  // The character is whole in neither part; its three bytes count as omitted.
  EXPECT_EQ(spilled["stdout"],
            std::string(16383, 'a') + "\n\u2026 3 of 98305 bytes omitted here; the complete stdout is at " +
                kept.string() + " \u2014 read it with files.read (offset/limit) or files.search \u2026\n" +
                std::string(81919, 'b'));
  EXPECT_EQ(test::mode_of(run_folders()), 0700U);
  EXPECT_EQ(test::mode_of(kept.parent_path()), 0700U);
  EXPECT_EQ(test::mode_of(kept), 0600U);
  EXPECT_FALSE(fs::exists(old_run));
  EXPECT_TRUE(fs::exists(future_run));

  // One byte over: "1 of 98305 bytes omitted"; a second spilling run gets its own folder, and
  // both of its streams share it.
  const Json over = result_of({{"command", "head -c 98305 /dev/zero | tr '\\0' c; head -c 98305 /dev/zero >&2"}});
  EXPECT_NE(over["stdout"].get<std::string>().find("\n\u2026 1 of 98305 bytes omitted here; the complete stdout"),
            std::string::npos);
  const fs::path second = fs::path(over["stdoutPath"].get<std::string>()).parent_path();
  EXPECT_NE(second, kept.parent_path());
  EXPECT_EQ(fs::path(over["stderrPath"].get<std::string>()), second / "stderr.log");
  EXPECT_EQ(over["stderrBytes"], 98305);
}

// A gigabyte through one stream: every byte is counted, the file keeps no more than its limit
// and says how much it left out, and this process's resident size grows by far less than the
// stream.
TEST_F(ShellRunCall, AGigabyteOfOutputKeepsMemoryAndDiskBounded) {
  const auto resident_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0L;
  };
  const long before = resident_kib();
  const Json result = result_of({{"command", "head -c 1073741824 /dev/zero"}, {"timeoutMs", 120000}});
  ASSERT_EQ(result["stdoutBytes"], 1073741824) << result["stderr"];
  const std::uint64_t omitted = result["stdoutOmittedBytes"].get<std::uint64_t>();
  const std::string marker = fmt::format("\n\u2026 {} of 1073741824 bytes left out here \u2026\n", omitted);
  const std::uint64_t kept = fs::file_size(result["stdoutPath"].get<std::string>());
  EXPECT_LE(kept, shell::kStreamFileLimit);
  EXPECT_EQ(kept - marker.size() + omitted, 1073741824U);
  EXPECT_EQ(result["stderrOmittedBytes"], 0);
  // Peak resident size: the run itself may take a few mebibytes, never the stream.
  EXPECT_LT(resident_kib() - before, 64 * 1024);
}

// A command that prints without end until its deadline: its stream's file stays within the
// limit, as head, the line counting what was left out, and tail, and nothing else stays beside it.
// The deadline leaves room for an instrumented build on a loaded machine, where the reader has
// managed no more than 24 MB a second, to pass the limit still.
TEST_F(ShellRunCall, EndlessOutputLeavesAtMostTheFileLimitOnDisk) {
  const Json result = result_of({{"command", "yes"}, {"timeoutMs", 8000}});
  EXPECT_EQ(result["timedOut"], true);
  const std::uint64_t total = result["stdoutBytes"].get<std::uint64_t>();
  ASSERT_GT(total, shell::kStreamFileLimit) << "yes printed too little in eight seconds to pass the limit";
  const fs::path kept = result["stdoutPath"].get<std::string>();
  EXPECT_EQ(test::names_in(kept.parent_path()), std::vector<std::string>{"stdout.log"});
  EXPECT_LE(fs::file_size(kept), shell::kStreamFileLimit);
  const std::uint64_t omitted = result["stdoutOmittedBytes"].get<std::uint64_t>();
  EXPECT_GT(omitted, 0U);
  const std::string file = test::read_text_file(kept);
  const std::string marker = fmt::format("\n\u2026 {} of {} bytes left out here \u2026\n", omitted, total);
  EXPECT_EQ(file.find(marker), shell::kStreamFileLimit / 2);
  EXPECT_EQ(file.size() - marker.size() + omitted, total);
  EXPECT_TRUE(file.starts_with("y\ny\ny\n"));
  EXPECT_NE(result["stdout"].get<std::string>().find(fmt::format("bytes of the stdout are at {} (the {} between them "
                                                                 "were not kept)",
                                                                 kept.string(), omitted)),
            std::string::npos);
}

TEST_F(ShellRunCall, TheCommandsEnvironmentIsTheSnapshotWithoutSecrets) {
  const char* session = std::getenv("ZORVIK_TEST_SESSION_DIR");
  std::optional<std::string> token;
  std::optional<test::AccountCredentialTurn> account;
  if (session != nullptr) {
    account.emplace();
    token = "bearer-" + random_uuid_text();
    ASSERT_TRUE(foundation::save_account_credential(authority::kTenant, *token));
    // Held by this process, as a signed-in program holds it.
    auto held = foundation::read_bearer_credential();
    ASSERT_TRUE(held && *held);
  }
  platform::set_own_env_var("ZORVIK_TEST_OWN_SETTING", "ours");
  // Started directly: a shell would add PWD of its own.
  const Json listed = result_of({{"command", "cat"}, {"args", {"/proc/self/environ"}}});
  std::string env = "\n" + listed["stdout"].get<std::string>();
  std::replace(env.begin(), env.end(), '\0', '\n');
  EXPECT_EQ(env.find("ZORVIK_TEST_OWN_SETTING"), std::string::npos);
  for (const std::string name : {"OLDPWD=", "SHLVL=", "_="}) {
    EXPECT_EQ(env.find("\n" + name), std::string::npos) << name << env;
  }
  // The box names the folder the command starts in, never this process's own.
  const auto pwd = env.find("\nPWD=");
  if (pwd != std::string::npos) {
    EXPECT_EQ(env.substr(pwd + 5, env.find('\n', pwd + 1) - pwd - 5), listed["cwd"].get<std::string>());
  }
  EXPECT_NE(env.find("\nPATH=" + platform::env_var("PATH").value_or("") + "\n"), std::string::npos) << env;
  if (token) {
    EXPECT_EQ(env.find(*token), std::string::npos);
  }
}

// A command the model runs cannot reach what the assistant keeps for itself: the Secret Service
// that holds its account token and vault key, its data folder (read or written); the user's own
// files stay the command's to change.
TEST_F(ShellRunCall, ACommandReachesNoneOfTheAssistantsSecretsButTheUsersFiles) {
  const char* session = std::getenv("ZORVIK_TEST_SESSION_DIR");
  if (session == nullptr) {
    GTEST_FAIL() << "run inside tests/with-session.sh, which starts the Secret Service";
  }
  const test::AccountCredentialTurn account;
  const std::string token = "bearer-" + random_uuid_text();
  ASSERT_TRUE(foundation::save_account_credential(authority::kTenant, token));
  const fs::path documents = folder("Documents");
  const std::string line =
      "dbus-send --session --print-reply --reply-timeout=3000 --dest=org.freedesktop.secrets "
      "/org/freedesktop/secrets org.freedesktop.DBus.Introspectable.Introspect >/dev/null 2>&1 || echo no-secrets; "
      "echo listed: $(ls -A '" +
      data().string() +
      "'); "
      "touch '" +
      data().string() +
      "/forged' 2>/dev/null || echo no-write; "
      "echo mine > '" +
      (documents / "x.txt").string() + "' && echo wrote";
  const Json result = result_of({{"command", line}});
  EXPECT_EQ(result["stdout"], "no-secrets\nlisted:\nno-write\nwrote\n") << result.dump();
  EXPECT_EQ(result.dump().find(token), std::string::npos);
  EXPECT_FALSE(fs::exists(data() / "forged"));
  EXPECT_FALSE(fs::is_empty(data()));
  std::ifstream written(documents / "x.txt");
  std::string text;
  std::getline(written, text);
  EXPECT_EQ(text, "mine");
}

}  // namespace
}  // namespace zorvik::broker
