// Contained commands on the real system: whatever tree a command grows (background jobs,
// setsid, double forks) ends when the command exits, when the run is ended, when its handle is
// dropped, when this process is killed and when its supervisor is; starts fail with the error of
// the step that failed; the box hides what it is told to hide and the real session bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/uuid.h"
#include "platform/contained_process.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using namespace zorvik::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole line reaches sh as one argument, so the quoting and operators in it are read once, by
// the shell inside the box. The program is given by its absolute path, since a relative one fails
// the start with invalid_argument.
ContainedSpec shell(const std::string& line) {
  ContainedSpec spec;
  spec.argv = {"/bin/sh", "-c", line};
  spec.environment = child_environment();
  return spec;
}

// A process that would run for a minute, findable by its marker: a shell that waits for sleep.
std::string lingering(const std::string& marker) { return "sh -c 'sleep 60; true' " + marker; }

// What a run left by the time pumping stopped. `end` is empty if the run had not ended by then, so
// callers assert on it before they read the exit from it.
struct RunSeen {
  std::string out, err;
  std::optional<TreeEnd> end;
  bool streams_closed = false;
};

// Pumps until the run has ended and both streams are closed, or `limit` passes.
RunSeen run_to_end(ContainedProcess& process, std::chrono::milliseconds limit = 10s) {
  RunSeen run;
  const auto until = Clock::now() + limit;
  // Begins as a running command with both streams open, so the loop pumps at least once. Each pump
  // then replaces the whole state, and the last one decides `streams_closed`.
  ContainedActivity activity{.ended = false, .out_open = true, .err_open = true, .failure = {}};
  // The end of the run and the closing of the two streams may be seen in different pumps, so the
  // loop waits for all three. Stopping at `ended` alone could lose output still waiting to be
  // read.
  while ((!activity.ended || activity.out_open || activity.err_open) && Clock::now() < until && !activity.failure) {
    activity = process.pump(
        [&](ChildOutput stream, std::string_view chunk) { (stream == ChildOutput::out ? run.out : run.err) += chunk; },
        until);
  }
  // A non-fatal check: gtest's ASSERT macros return without a value, which does not compile in a
  // function that returns a RunSeen.
  EXPECT_FALSE(activity.failure) << activity.failure.message();
  run.end = process.ended();
  run.streams_closed = !activity.out_open && !activity.err_open;
  return run;
}

// The shapes of trees that outlive a plain process group, each holding a marked process.
std::vector<std::pair<std::string, std::string>> escaping_trees(const std::string& marker) {
  // Each line prints ok from the outer shell and lets it finish while the rest sleeps on. The
  // marker follows the script of an inner `sh -c`, where it becomes $0: visible on the command
  // line, without effect on the script. In "grandchildren" the two sleeps do not carry it, only
  // the shell that waits for them.
  return {
      {"background job", lingering(marker) + " & echo ok"},
      {"setsid", "setsid " + lingering(marker) + " & echo ok"},
      {"double fork", "( " + lingering(marker) + " & ) ; echo ok"},
      {"setsid after a double fork", "( setsid " + lingering(marker) + " & ) ; echo ok"},
      {"grandchildren", "sh -c '" + std::string("sleep 60 & sleep 60 & wait") + "' " + marker + " & echo ok"},
  };
}

TEST(ContainedProcess, CommandOutputInputAndExitAsTheCommandGivesThem) {
  auto spec = shell("cat; echo err >&2; ls /proc/self/fd; exit 3");
  // More than the 65536 bytes a Linux pipe holds by default, so cat cannot finish unless its
  // output is drained while it runs. A start or pump that waited for the exit first would hang
  // here.
  spec.stdin_bytes = std::string(200000, 'x');
  auto process = ContainedProcess::start(spec);
  ASSERT_TRUE(process) << process.error().message();
  const RunSeen run = run_to_end(*process);
  ASSERT_TRUE(run.end);
  // The first member is the exit code, the second the signal. A command that exits by itself has
  // signal 0; one ended through terminate() has code -1 and SIGKILL.
  EXPECT_EQ(run.end->exit, (ChildExit{3, 0}));
  EXPECT_TRUE(run.end->tree_empty);
  // Only the standard streams reach the command (ls holds the folder it lists as 3).
  EXPECT_EQ(run.out, std::string(200000, 'x') + "0\n1\n2\n3\n");
  EXPECT_EQ(run.err, "err\n");

  // The box answers a command's death by a signal as a shell does: 128 and the signal.
  auto signalled = ContainedProcess::start(shell("kill -TERM $$"));
  ASSERT_TRUE(signalled);
  // The shell sends SIGTERM, 15, to itself, so the code is 128 + 15 = 143. The signal member stays
  // 0, because the death is told through the code.
  EXPECT_EQ(run_to_end(*signalled).end->exit, (ChildExit{128 + SIGTERM, 0}));
  // Running commands never made this process a subreaper.
  int subreaper = -1;
  // A subreaper is handed the orphaned descendants of its children and has to reap them. That
  // would change how this whole process treats children it never started through a box.
  ASSERT_EQ(prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 0);
}

TEST(ContainedProcess, TheCommandRunsInASessionOfItsOwnWithTheGivenFolderAndEnvironment) {
  const TempDir dir;
  // Three parts in a fixed order, read back in that order below: a line with the session and the
  // shell's own pid, a line with the folder, then the environment to the end.
  auto spec = shell("echo \"$(ps -o sid= -p $$) $$\"; pwd; env");
  spec.working_folder = dir.path().string();
  // Takes the place of what shell() filled in. PATH has to stay, as the shell finds ps and env
  // through it.
  spec.environment = {"ONLY=this", "PATH=/usr/bin:/bin"};
  auto process = ContainedProcess::start(spec);
  ASSERT_TRUE(process);
  const RunSeen run = run_to_end(*process);
  std::istringstream lines(run.out);
  // A session of the box's own, led by the box's first process: no terminal of this process
  // can be reached from the box.
  pid_t session = 0, self = 0;
  lines >> session >> self;
  EXPECT_EQ(session, 1);
  // The shell is not the first process of the box, so its pid, counted within the box, is above 1.
  EXPECT_GT(self, 1);
  std::string folder, env;
  // Reading the two numbers leaves the newline of their line behind. The first getline takes that
  // empty remainder, the second the folder.
  std::getline(lines, folder);
  std::getline(lines, folder);
  EXPECT_EQ(folder, std::filesystem::canonical(dir.path()).string());
  const std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  // Searched for rather than compared as a whole, since a shell may add variables of its own, such
  // as PWD. The missing HOME shows that this process's environment is not mixed in.
  EXPECT_NE(rest.find("ONLY=this\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("HOME="), std::string::npos) << rest;
  EXPECT_EQ(rest.find("DBUS_SESSION_BUS_ADDRESS="), std::string::npos) << rest;
}

// Nothing in the box can see its supervisor; should it die all the same, the box dies with it.
TEST(ContainedProcess, AVanishedSupervisorIsReportedAndItsBoxEnds) {
  const std::string marker = "zorvik-orphan-" + random_uuid_text();
  auto process = ContainedProcess::start(
      shell("(setsid " + lingering(marker) + " &); echo \"$(ls /proc | grep -c '^[0-9]')\"; sleep 60"));
  ASSERT_TRUE(process) << process.error().message();
  // The marked process has to be seen before the kill. Otherwise the empty list expected at the
  // end could merely mean that it never started.
  ASSERT_TRUE(wait_until([&] { return !test::processes_with_command_line(marker).empty(); }, 5));
  std::string out;
  const auto sink = [&](ChildOutput, std::string_view chunk) { out += chunk; };
  const auto listed = Clock::now() + 5s;
  while (out.find('\n') == std::string::npos && Clock::now() < listed) (void)process->pump(sink, listed);
  // The supervisor's pid is not offered by the handle; it is found as the parent of the process
  // the handle names. That its own parent is this process confirms the chain before anything is
  // killed.
  const auto box = process_facts(process->pid());
  ASSERT_TRUE(box);
  const pid_t supervisor = box->parent;
  // Guards the kill below: pid 0 would signal this test's own process group, and pid 1 is init.
  ASSERT_GT(supervisor, 1);
  ASSERT_EQ(process_facts(supervisor).value().parent, getpid());
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  ContainedActivity activity;
  const auto until = Clock::now() + 5s;
  while (!activity.supervisor_vanished && Clock::now() < until) activity = process->pump(sink, until);
  EXPECT_TRUE(activity.supervisor_vanished);
  EXPECT_TRUE(wait_until([&] { return test::processes_with_command_line(marker).empty(); }, 1.0))
      << test::processes_with_command_line(marker).size();
  // The box's own /proc lists only the box: its first process, the shell, the orphan's shell and
  // sleep, and the listing's own processes; never this process or the supervisor.
  ASSERT_FALSE(out.empty());
  // The box's first process, the shell, the marked shell and its sleep make 4; the substitution's
  // subshell, ls and grep bring it to 7, so 8 leaves one to spare. stoi stops at the newline.
  EXPECT_LE(std::stoi(out), 8) << out;
}

// A session bus service owning an allowed name, answering GetServerInformation.
constexpr const char* kNotificationService = R"(
from gi.repository import Gio, GLib
xml = """<node><interface name='org.freedesktop.Notifications'>
<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>
<arg type='s' direction='out'/><arg type='s' direction='out'/></method></interface></node>"""
info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
def call(conn, sender, path, iface, method, params, invocation):
    invocation.return_value(GLib.Variant('(ssss)', ('box-test', 'zorvik', '1', '1.2')))
def acquired(conn, name):
    conn.register_object('/org/freedesktop/Notifications', info, call, None, None)
    print('ready', flush=True)
Gio.bus_own_name(Gio.BusType.SESSION, 'org.freedesktop.Notifications', 0, acquired, None, None)
GLib.MainLoop().run()
)";

TEST(ContainedProcess, TheBoxHidesWhatItIsToldAndTheBusOnlyThroughItsFilter) {
  const auto real_bus = env_var("DBUS_SESSION_BUS_ADDRESS");
  if (!real_bus) {
    GTEST_FAIL() << "run inside tests/with-session.sh, which starts the session bus";
  }
  const TempDir dir;
  const auto hidden = dir.path() / "kept";
  const auto open = dir.path() / "open";
  std::filesystem::create_directories(hidden / "inner");
  std::filesystem::create_directories(open);
  std::ofstream(hidden / "secret") << "secret\n";

  ChildSpec service_spec;
  service_spec.argv = {"/usr/bin/python3", "-c", kNotificationService};
  // The script's "ready" arrives through this pipe. It is printed once the object is registered,
  // so waiting for it keeps the box's call from coming too early.
  service_spec.stdout_mode = ChildStream::pipe;
  auto service = ChildProcess::start(service_spec);
  ASSERT_TRUE(service) << service.error().message();
  std::string ready;
  const auto service_until = Clock::now() + 10s;
  while (ready.find("ready") == std::string::npos && Clock::now() < service_until) {
    const auto seen = service->pump_output([&](ChildOutput, std::string_view chunk) { ready += chunk; }, service_until);
    // A service that has exited will print nothing more, so the loop stops here rather than use up
    // the ten seconds; the check after it reports the failure.
    if (seen.exited) break;
  }
  ASSERT_NE(ready.find("ready"), std::string::npos) << "the notification service did not start";

  // The real socket's file, for the last probe: it names the address itself with --bus and so goes
  // past the variable the box has changed.
  const std::string real_path = session_bus_socket_paths(*real_bus).value().front();
  const std::string send = "dbus-send --print-reply --reply-timeout=3000 ";
  // Seven probes, each printing one word or line, so the output shows in order which held. Those
  // after `||` print when the access fails, those after `&&` when it works. The `ls` substitution
  // is unquoted, so an empty folder leaves "listed:" with no trailing space.
  auto spec = shell("cat " + hidden.string() +
                    "/secret || echo no-read; "
                    "echo listed: $(ls -A " +
                    hidden.string() +
                    "); "
                    "touch " +
                    hidden.string() +
                    "/new || echo no-write; "
                    "echo made > " +
                    open.string() +
                    "/made.txt; "
                    "test \"$DBUS_SESSION_BUS_ADDRESS\" != '" +
                    *real_bus + "' && echo other-bus; " + send +
                    "--session --dest=org.freedesktop.Notifications /org/freedesktop/Notifications "
                    "org.freedesktop.Notifications.GetServerInformation | grep -q box-test && echo allowed-call; " +
                    send +
                    "--session --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                    "org.freedesktop.DBus.Introspectable.Introspect >/dev/null 2>&1 || echo no-secrets; " +
                    send + "--bus=unix:path=" + real_path +
                    " --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                    "org.freedesktop.DBus.Introspectable.Introspect >/dev/null 2>&1 || echo no-real-bus");
  spec.box.hidden_folders = {hidden};
  auto process = ContainedProcess::start(spec);
  ASSERT_TRUE(process) << process.error().message();
  // Each of the three bus calls may wait 3 seconds for its reply, 9 in all, which would come too
  // close to the default limit of 10.
  const RunSeen run = run_to_end(*process, 20s);
  EXPECT_EQ(run.out, "no-read\nlisted:\nno-write\nother-bus\nallowed-call\nno-secrets\nno-real-bus\n") << run.err;
  // Looked at from outside: hiding the folder must leave its real content in place, and the box's
  // touch must not have reached it. The file in the open folder, read next, must really have been
  // written.
  EXPECT_TRUE(std::filesystem::exists(hidden / "secret"));
  EXPECT_FALSE(std::filesystem::exists(hidden / "new"));
  std::ifstream made(open / "made.txt");
  std::string line;
  std::getline(made, line);
  EXPECT_EQ(line, "made");

  // Outside the box the same secrets call succeeds: the filter, not a broken bus, refused it.
  ChildSpec direct;
  direct.argv = {"/usr/bin/dbus-send",
                 "--session",
                 "--print-reply",
                 "--dest=org.freedesktop.secrets",
                 "/org/freedesktop/secrets",
                 "org.freedesktop.DBus.Introspectable.Introspect"};
  auto reached = run_child(direct, {}, {}, Clock::now() + 10s);
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->exit.code, 0);
  // The service's main loop has no end of its own, so it is killed and then reaped.
  // AStartFailsWithTheErrorOfItsStep expects this process to have no children left.
  service->kill_group();
  (void)service->wait();
}

// Carries the path of the result file from the parent test to the re-run binary. In an ordinary
// run it is unset, and the child test skips itself.
constexpr const char* kRefusalOut = "ZORVIK_BOX_REFUSAL_OUT";

// Run by the next test inside a user namespace that may make no more of them.
TEST(BoxRefusalChild, SaysWhyNoBoxCanBeMade) {
  const char* out = std::getenv(kRefusalOut);
  if (out == nullptr) GTEST_SKIP() << "run by ContainedProcess.WithoutUserNamespacesNothingRunsAndTheSettingIsNamed";
  const auto support = command_box_support();
  const auto started = ContainedProcess::start(shell("echo ran"));
  // One line for the support check and one for the start. The parent test matches the second
  // between newlines, so each answer needs a line to itself.
  std::ofstream(out) << (support ? std::string("supported") : support.error()) << "\n"
                     << (started ? std::string("started") : started.error().message()) << "\n";
}

TEST(ContainedProcess, WithoutUserNamespacesNothingRunsAndTheSettingIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to map a second user into a user namespace of the test's own";
  const TempDir dir;
  // The re-run test writes its result as user 4242, who does not own this folder.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string out = (dir.path() / "out").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=BoxRefusalChild.*";
  const std::string variable = std::string(kRefusalOut) + "=" + out;
  std::vector<std::string> environment = child_environment();
  environment.push_back(variable);
  // These pointers lead into the strings of `environment`, so that vector must not change from
  // here on. All of it is built before the fork, leaving the child little to do but system calls.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  constexpr uid_t kOther = 4242;
  // Two pipes order the steps: the child reports its new namespace on `unshared`, the parent then
  // writes the id maps, and a byte on `mapped` lets the child go on. The parent has to write them,
  // as a process inside the new namespace may map no more than its own id.
  int unshared[2], mapped[2];
  ASSERT_EQ(pipe(unshared), 0);
  ASSERT_EQ(pipe(mapped), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go = 0;
    const bool made = unshare(CLONE_NEWUSER) == 0;
    (void)!write(unshared[1], made ? "y" : "n", 1);
    if (!made || read(mapped[0], &go, 1) != 1) _exit(2);
    // The limit holds in this namespace and below it; the machine's own stays as it was.
    const int limit = open("/proc/sys/user/max_user_namespaces", O_WRONLY);
    if (limit < 0 || write(limit, "0", 1) != 1) _exit(3);
    close(limit);
    // The groups go before the user: once the user is no longer 0, the right to change groups is
    // gone. The limit was written earlier for the same reason. Exit codes 2 to 5 tell the parent
    // which step failed.
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)
      _exit(4);
    execve(argv[0], argv, envp.data());
    _exit(5);
  }
  char made = 0;
  ASSERT_EQ(read(unshared[0], &made, 1), 1);
  ASSERT_EQ(made, 'y');
  const std::string base = "/proc/" + std::to_string(child);
  // Each line gives the first id inside, the first id outside and a count: "0 0 1" keeps root,
  // "4242 4242 1" adds the second user under its own number.
  const std::string map = "0 0 1\n" + std::to_string(kOther) + " " + std::to_string(kOther) + " 1\n";
  // The kernel accepts a map in a single write, so both lines go out as one string. The temporary
  // stream is flushed and closed when its statement ends, before the go-ahead is sent.
  for (const char* file : {"/uid_map", "/gid_map"}) std::ofstream(base + file) << map;
  ASSERT_EQ(write(mapped[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A skipped test also exits with 0, so the status alone does not show that the child test ran;
  // the text read next does.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string said = test::read_text_file(out);
  EXPECT_NE(said.find("user.max_user_namespaces is 0"), std::string::npos) << said;
  EXPECT_NE(said.find("\n" + std::make_error_code(std::errc::operation_not_supported).message() + "\n"),
            std::string::npos)
      << said;
  for (int fd : {unshared[0], unshared[1], mapped[0], mapped[1]}) close(fd);
}

TEST(ContainedProcess, ABusTheBoxCannotHideIsRefused) {
  // `paths` is empty where the address must be refused. One abstract entry is enough to refuse a
  // whole list, since such a socket has no file that could be hidden. In the accepted list, "%20"
  // comes back as a space.
  struct Case {
    std::string address;
    std::optional<std::vector<std::string>> paths;
  } cases[] = {
      {"unix:path=/run/user/1000/bus", std::vector<std::string>{"/run/user/1000/bus"}},
      {"unix:path=/tmp/dbus-x%20y,guid=abc;unix:path=/tmp/other",
       std::vector<std::string>{"/tmp/dbus-x y", "/tmp/other"}},
      {"unix:abstract=/tmp/dbus-abc,guid=1", std::nullopt},
      {"unix:path=/tmp/a;unix:abstract=/tmp/b", std::nullopt},
      {"tcp:host=127.0.0.1,port=4000", std::nullopt},
      {"unix:path=relative", std::nullopt},
      {"unix:path=/tmp/bad%2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto paths = session_bus_socket_paths(c.address);
    ASSERT_EQ(paths.has_value(), c.paths.has_value()) << (paths ? "" : paths.error());
    if (paths) {
      EXPECT_EQ(*paths, *c.paths);
    }
  }
  // A start with such a bus is refused; nothing runs unboxed.
  auto spec = shell("echo ran");
  spec.environment = {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=unix:abstract=/tmp/dbus-abc"};
  // The question can be asked without starting anything, and must agree with the refused start
  // below.
  EXPECT_FALSE(contained_start_possible(spec.environment));
  auto process = ContainedProcess::start(spec);
  ASSERT_FALSE(process);
  EXPECT_TRUE(process.error() == std::errc::operation_not_supported) << process.error().message();
}

TEST(ContainedProcess, WhatTheCommandLeavesBehindEndsWhenItExits) {
  for (const auto& [shape, line] : escaping_trees("zorvik-left-" + random_uuid_text())) {
    SCOPED_TRACE(shape);
    // The prefix has 12 characters and a UUID's text 36, so 48 cut the marker out of the line
    // exactly. The shapes share one marker, so a leftover of an earlier shape would fail a later
    // one.
    const std::string marker = line.substr(line.find("zorvik-left-"), 48);
    auto process = ContainedProcess::start(shell(line));
    ASSERT_TRUE(process) << process.error().message();
    const auto started = Clock::now();
    const RunSeen run = run_to_end(*process);
    // Answered at once, not after the minute the leftovers would run.
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_TRUE(run.end);
    EXPECT_EQ(run.end->exit, (ChildExit{0, 0}));
    EXPECT_TRUE(run.end->tree_empty);
    EXPECT_EQ(run.out, "ok\n");
    // Checked once, without waiting: when the end is reported, the tree must already be gone.
    EXPECT_EQ(test::processes_with_command_line(marker), std::vector<pid_t>{});
  }
}

TEST(ContainedProcess, TerminateEndsTheWholeTreeWhileItRuns) {
  for (const auto& [shape, line] : escaping_trees("zorvik-stop-" + random_uuid_text())) {
    SCOPED_TRACE(shape);
    const std::string marker = line.substr(line.find("zorvik-stop-"), 48);
    // The added sleep keeps the main shell running after its ok, so that terminate() meets a live
    // command and not one that has already exited.
    auto process = ContainedProcess::start(shell(line + "; sleep 60"));
    ASSERT_TRUE(process);
    ASSERT_TRUE(wait_until([&] { return !test::processes_with_command_line(marker).empty(); }, 5));
    const auto asked = Clock::now();
    auto end = process->terminate();
    EXPECT_LT(Clock::now() - asked, kTreeEndLimit);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(end->exit, (ChildExit{-1, SIGKILL}));
    EXPECT_TRUE(end->tree_empty);
    EXPECT_EQ(test::processes_with_command_line(marker), std::vector<pid_t>{});
    // The output pipes end with the tree.
    EXPECT_TRUE(run_to_end(*process, 2s).streams_closed);
  }
}

TEST(ContainedProcess, DroppingTheHandleEndsTheTree) {
  const std::string marker = "zorvik-drop-" + random_uuid_text();
  {
    auto process = ContainedProcess::start(shell("(setsid " + lingering(marker) + " &); sleep 60"));
    ASSERT_TRUE(process);
    ASSERT_TRUE(wait_until([&] { return !test::processes_with_command_line(marker).empty(); }, 5));
  }
  // The handle was destroyed at the brace above. No wait is allowed here, so the destructor itself
  // has to see the tree gone before it returns.
  EXPECT_EQ(test::processes_with_command_line(marker), std::vector<pid_t>{});
}

// The parent-death signal comes when the thread that started a run ends; the run goes on as long
// as this process holds it.
TEST(ContainedProcess, TheRunOutlivesTheThreadThatStartedIt) {
  const std::string marker = "zorvik-thread-" + random_uuid_text();
  // Declared outside the thread so that the handle lives on after it. If the start fails it stays
  // empty, and the check after the join reports that.
  std::optional<ContainedProcess> kept;
  std::thread([&] {
    auto process = ContainedProcess::start(shell(lingering(marker)));
    if (process) kept.emplace(std::move(*process));
  }).join();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(wait_until([&] { return !test::processes_with_command_line(marker).empty(); }, 5));
  // Gives a signal sent at the thread's end time to do its damage; checked at once, a dying run
  // could still look alive.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(test::processes_with_command_line(marker).empty());
  EXPECT_FALSE(kept->ended());
  auto end = kept->terminate();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->tree_empty);
}

// A process that runs commands and is killed outright takes their trees with it.
TEST(ContainedProcess, KillingTheProcessThatRunsTheCommandEndsItsTree) {
  const std::string marker = "zorvik-killed-" + random_uuid_text();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    close(ready[0]);
    // One marked process in a session of its own and one in the foreground, so the kill has to
    // reach both kinds; the wait below therefore asks for at least two.
    auto process = ContainedProcess::start(shell("(setsid " + lingering(marker) + " &); " + lingering(marker)));
    (void)!write(ready[1], process ? "y" : "n", 1);
    // Holds the handle until SIGKILL comes. No destructor runs on that signal, so the tree has to
    // end without any help from the runner.
    pause();
    _exit(0);
  }
  // With this copy of the write end closed, a runner that dies before answering makes the read
  // return 0 instead of blocking for good.
  close(ready[1]);
  char started = 0;
  ASSERT_EQ(read(ready[0], &started, 1), 1);
  close(ready[0]);
  ASSERT_EQ(started, 'y');
  ASSERT_TRUE(wait_until([&] { return test::processes_with_command_line(marker).size() >= 2; }, 5));
  kill(runner, SIGKILL);
  int status = 0;
  waitpid(runner, &status, 0);
  EXPECT_TRUE(wait_until([&] { return test::processes_with_command_line(marker).empty(); }, 3.5))
      << test::processes_with_command_line(marker).size();
}

TEST(ContainedProcess, AStartFailsWithTheErrorOfItsStep) {
  const TempDir dir;
  const auto plain = dir.path() / "plain";
  // Created without execute permission, so the start is refused with permission_denied, for root
  // as well.
  std::ofstream(plain) << "not a program\n";
  struct Case {
    std::string program;
    std::string folder;
    std::errc expected;
  } cases[] = {
      {(dir.path() / "missing").string(), "", std::errc::no_such_file_or_directory},
      {plain.string(), "", std::errc::permission_denied},
      {"/bin/true", (dir.path() / "gone").string(), std::errc::no_such_file_or_directory},
      {"bin/true", "", std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.folder);
    ContainedSpec spec;
    spec.argv = {c.program};
    spec.working_folder = c.folder;
    auto process = ContainedProcess::start(spec);
    ASSERT_FALSE(process);
    // The error is the failed step's own: a missing program and a missing working folder both give
    // no_such_file_or_directory, and the relative "bin/true" is refused as an invalid argument.
    EXPECT_TRUE(process.error() == c.expected) << process.error().message();
  }
  // No supervisor or command is left unreaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace zorvik::test
