// Child processes on the real system: input and output through pipes, exit codes, failed
// starts, deadlines and stops that end the whole group, no zombie or leaked descriptor,
// descriptors handed over at their numbers, children tied to this process's life, and the facts
// /proc gives of a process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using namespace zorvik::platform;
using namespace std::chrono_literals;

ChildSpec spec_of(std::vector<std::string> argv) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = ChildStream::pipe;
  spec.stdout_mode = ChildStream::pipe;
  spec.stderr_mode = ChildStream::pipe;
  return spec;
}

void fs_chmod(const std::filesystem::path& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0); }

ChildDeadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

TEST(ChildProcess, FeedsStandardInputAndCollectsBothOutputs) {
  // More than a pipe holds in either direction, so writing and reading must interleave.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto echoed = run_child(spec_of({"/bin/cat"}), big, {}, in(20s));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(echoed->out, big);
  EXPECT_EQ(echoed->exit, (ChildExit{0, 0}));

  auto failed = run_child(spec_of({"/bin/sh", "-c", "read line; echo \"got $line\" >&2; exit 3"}), "hello\n");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->err, "got hello\n");
  EXPECT_EQ(failed->out, "");
  EXPECT_EQ(failed->exit, (ChildExit{3, 0}));

  auto killed = run_child(spec_of({"/bin/sh", "-c", "kill -TERM $$"}), "");
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit, (ChildExit{-1, SIGTERM}));
}

// A given environment is the child's whole environment, and a given folder its starting one;
// a folder that cannot be entered fails the start as a missing program does.
TEST(ChildProcess, AGivenEnvironmentAndFolderAreTheChildsOwn) {
  TempDir folder;
  ScopedEnv inherited{"ZORVIK_CHILD_TEST_VALUE", "from-parent"};
  ChildSpec spec = spec_of({"/usr/bin/env"});
  spec.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  auto env = run_child(spec, "");
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->out, "ONLY=this\nPATH=/usr/bin:/bin\n");

  spec.argv = {"/bin/pwd"};
  spec.working_folder = folder.path().string();
  auto pwd = run_child(spec, "");
  ASSERT_TRUE(pwd.has_value()) << pwd.error().message();
  EXPECT_EQ(pwd->out, std::filesystem::canonical(folder.path()).string() + "\n");

  spec.working_folder = (folder.path() / "missing").string();
  auto missing = ChildProcess::start(spec);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Output and the exit are seen step by step; the exit leaves the child unreaped, so what it left
// running in its group can still be ended.
TEST(ChildProcess, PumpingSeesOutputAndTheExitBeforeTheReap) {
  TempDir folder;
  const auto pid_file = folder.path() / "pid";
  auto child = ChildProcess::start(spec_of(
      {"/bin/sh", "-c", "echo out; echo err >&2; sleep 60 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'"}));
  ASSERT_TRUE(child.has_value());
  std::string out, err;
  ChildActivity activity;
  const auto until = in(10s);
  while (!(activity.exited && !activity.out_open && !activity.err_open) && std::chrono::steady_clock::now() < until)
    activity = child->pump_output(
        [&](ChildOutput stream, std::string_view chunk) { (stream == ChildOutput::out ? out : err).append(chunk); },
        until);
  EXPECT_TRUE(activity.exited);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_FALSE(child->reaped());
  child->kill_group();
  EXPECT_EQ(child->wait(), (ChildExit{0, 0}));
  EXPECT_TRUE(ends_within(std::stoi(read_text_file(pid_file)), 1s));
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchanged) {
  auto run = run_child(spec_of({"/usr/bin/printf", "%s|", "a b", "$(id)", "; rm -rf x", ""}), "");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "a b|$(id)|; rm -rf x||");
}

TEST(ChildProcess, FailedStartsTellWhy) {
  auto missing = ChildProcess::start(spec_of({"/nonexistent/program"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto relative = ChildProcess::start(spec_of({"sh", "-c", "true"}));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), std::errc::invalid_argument);

  TempDir dir;
  const auto plain = dir.path() / "plain.txt";
  std::ofstream(plain) << "not a program\n";
  fs_chmod(plain, 0644);
  auto not_executable = ChildProcess::start(spec_of({plain.string()}));
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error(), std::errc::permission_denied);
}

TEST(ChildProcess, DeadlineKillsTheWholeGroup) {
  TempDir dir;
  const std::string pid_file = (dir.path() / "grandchild").string();
  const auto started = std::chrono::steady_clock::now();
  auto run = run_child(spec_of({"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file + "; wait"}), "", {}, in(500ms));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), std::errc::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  std::ifstream in_file(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in_file >> grandchild);
  EXPECT_TRUE(ends_within(grandchild, 5s)) << "the background sleep survived";
}

TEST(ChildProcess, StopTokenEndsTheRun) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto run = run_child(spec_of({"/bin/sleep", "30"}), "", stop.get_token());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), std::errc::operation_canceled);
}

TEST(ChildProcess, RunsInItsOwnGroupAndDroppingItLeavesNoZombie) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::start(spec_of({"/bin/sleep", "30"}));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_NE(getpgid(pid), getpgid(0));
    EXPECT_EQ(child->wait({}, in(50ms)), std::nullopt);  // still running
  }
  // Already reaped by the drop: nothing left for us to wait for.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, WaitReapsAFinishedChild) {
  auto child = ChildProcess::start(spec_of({"/bin/sh", "-c", "exit 7"}));
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  EXPECT_EQ(child->wait({}, in(10s)), (ChildExit{7, 0}));
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ChildProcess, WritingToAChildThatDoesNotReadFailsQuietly) {
  ChildSpec spec = spec_of({"/bin/true"});
  spec.stdout_mode = spec.stderr_mode = ChildStream::discard;
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->wait({}, in(10s)), (ChildExit{0, 0}));
  // The reader is gone: EPIPE, and no SIGPIPE ends this process.
  EXPECT_FALSE(child->write_stdin_and_close(std::string(1 << 20, 'x'), in(5s)));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// What this process sets for itself alone (its web engine's settings) stays out of a child's
// environment; the rest, and a value the user had already set under the same name, reach it.
TEST(ChildProcess, VariablesSetForThisProcessAloneAreNotInherited) {
  ASSERT_EQ(setenv("ZORVIK_TEST_PLAIN", "plain", 1), 0);
  ASSERT_EQ(setenv("ZORVIK_TEST_USERS", "mine", 1), 0);
  set_own_env_var("ZORVIK_TEST_OWN", "ours");
  set_own_env_var("ZORVIK_TEST_USERS", "ours");
  EXPECT_EQ(env_var("ZORVIK_TEST_OWN"), "ours");
  EXPECT_EQ(env_var("ZORVIK_TEST_USERS"), "mine");

  auto run = run_child(spec_of({"/usr/bin/env"}), "");
  ASSERT_TRUE(run.has_value());
  EXPECT_NE(run->out.find("\nZORVIK_TEST_PLAIN=plain\n"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("\nZORVIK_TEST_USERS=mine\n"), std::string::npos) << run->out;
  EXPECT_EQ(run->out.find("ZORVIK_TEST_OWN"), std::string::npos) << run->out;
  unsetenv("ZORVIK_TEST_PLAIN");
  unsetenv("ZORVIK_TEST_USERS");
}

TEST(ChildProcess, OnlyTheStandardStreamsAreInherited) {
  // A descriptor opened without close-on-exec by some other part of the process.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto run = run_child(spec_of({"/bin/ls", "/proc/self/fd"}), "");
  close(leaky);
  ASSERT_TRUE(run.has_value());
  // ls itself holds one descriptor for the folder it lists.
  EXPECT_EQ(run->out, "0\n1\n2\n3\n");
}

TEST(ChildProcess, DescriptorThreeCarriesItsBytesAndNothingElseLeaks) {
  // A stray descriptor numbered 3 in this process must not stand in for the input.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto spec = spec_of({"/bin/sh", "-c", "cat <&3; ls /proc/self/fd"});
  const std::string secret = "Authorization: Bearer t\n";
  spec.fd3_input = secret;
  auto run = run_child(spec, "");
  ASSERT_TRUE(run.has_value());
  // ls holds the folder's descriptor (4 here, as 3 is taken); the shell's own descriptors are gone.
  EXPECT_EQ(run->out, secret + "0\n1\n2\n3\n4\n");

  // The bytes are written before the start, so they must fit in one pipe.
  const std::string oversize(kChildFd3Limit + 1, 'x');
  spec.fd3_input = oversize;
  auto too_big = ChildProcess::start(spec);
  close(leaky);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), std::errc::message_size);
}

// Descriptors handed over arrive at their numbers, even when each takes the other's number, and
// reach no other child; the far side's end is seen as the end of the stream.
TEST(ChildProcess, HandedDescriptorsArriveAtTheirNumbersAndNowhereElse) {
  auto channel = ChildChannel::create();
  ASSERT_TRUE(channel.has_value()) << channel.error().message();
  auto& [near, far] = *channel;
  const int reading = dup2(far.reading_descriptor(), 30);
  const int writing = dup2(far.writing_descriptor(), 31);
  ASSERT_EQ(reading, 30);
  ASSERT_EQ(writing, 31);
  far.close();
  // bash: the other shells read single-digit descriptors alone.
  auto spec = spec_of({"/bin/bash", "-c", "read line <&31; echo \"got $line\" >&30; ls /proc/self/fd"});
  spec.handed = {{reading, 31}, {writing, 30}};
  auto child = ChildProcess::start(spec);
  close(reading);
  close(writing);
  ASSERT_TRUE(child.has_value()) << child.error().message();

  // Another child started meanwhile gets none of the channel's ends.
  auto other = run_child(spec_of({"/bin/ls", "/proc/self/fd"}), "");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->out, "0\n1\n2\n3\n");

  const auto written = near.write_all("hello\n", {}, in(10s));
  ASSERT_FALSE(written) << written.message();
  std::string got;
  char buffer[64];
  while (got.size() < 10) {
    auto n = near.read_some(buffer);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "got hello\n");
  std::string out, err;
  ASSERT_TRUE(child->communicate("", out, err, {}, in(10s)));
  // ls holds the folder's descriptor, 3 here.
  EXPECT_EQ(out, "0\n1\n2\n3\n30\n31\n");
  EXPECT_EQ(child->wait({}, in(10s)), (ChildExit{0, 0}));
  const auto end = near.read_some(buffer);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);

  const std::string secret = "s";
  struct Case {
    std::vector<HandedDescriptor> handed;
    bool with_fd3_input;
  };
  const std::vector<Case> refused = {
      {{{0, 2}}, false}, {{{0, 5}, {1, 5}}, false}, {{{0, 3}}, true}, {{{-1, 5}}, false}, {{{0, 256}}, false}};
  for (const auto& c : refused) {
    auto refused_spec = spec_of({"/bin/true"});
    refused_spec.handed = c.handed;
    if (c.with_fd3_input) refused_spec.fd3_input = secret;
    const auto started = ChildProcess::start(refused_spec);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), std::errc::invalid_argument);
  }
}

TEST(ChildChannel, StopsDeadlinesAndEndsAreTold) {
  auto channel = ChildChannel::create();
  ASSERT_TRUE(channel.has_value());
  auto& [near, far] = *channel;
  char buffer[16];
  std::stop_source stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto stopped = near.read_some(buffer, stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), std::errc::operation_canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Nobody reads: the pipe fills and the deadline ends the write.
  EXPECT_EQ(near.write_all(std::string(1 << 20, 'x'), {}, in(200ms)), std::errc::timed_out);

  far.close_writing();
  const auto end = near.read_some(buffer);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
  far.close();
  EXPECT_EQ(near.write_all("x"), std::errc::broken_pipe);
}

// The facts name a process by its parent, group and start time, whatever its name holds, and
// nothing once it has exited; the group's kill reaches it.
TEST(ProcessFacts, NameARunningProcessAndNothingOnceItExited) {
  TempDir folder;
  const auto program = folder.path() / "x) 1 2";
  std::filesystem::copy_file("/bin/sleep", program);
  auto child = ChildProcess::start(spec_of({program.string(), "30"}));
  ASSERT_TRUE(child.has_value());
  const auto facts = process_facts(child->pid());
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->parent, getpid());
  EXPECT_EQ(facts->group, child->pid());
  const auto own = process_facts(getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_GE(facts->start_ticks, own->start_ticks);
  EXPECT_EQ(process_facts(child->pid())->start_ticks, facts->start_ticks);

  EXPECT_TRUE(kill_process_group(child->pid()));
  ASSERT_TRUE(
      wait_until([&] { return child->pump_output([](ChildOutput, std::string_view) {}, in(100ms)).exited; }, 10));
  EXPECT_EQ(process_facts(child->pid()), std::nullopt) << "an exited process not yet reaped";
  EXPECT_EQ(child->wait({}, in(10s)), (ChildExit{-1, SIGKILL}));
  EXPECT_EQ(process_facts(child->pid()), std::nullopt);
}

constexpr const char* kHolderVariable = "ZORVIK_TEST_CHILD_HOLDER";

// The child of the next test: starts two sleeps from a thread that ends at once, one tied to
// this process and one not, tells their ids and waits to be killed.
TEST(ChildProcessHolder, StartsTwoChildrenFromAPassingThread) {
  if (std::getenv(kHolderVariable) == nullptr) GTEST_SKIP() << "run by ChildProcess.ATiedChildEndsWithThisProcessAlone";
  std::optional<ChildProcess> tied, loose;
  std::thread([&] {
    ChildSpec spec;
    spec.argv = {"/bin/sleep", "300"};
    spec.ends_with_this_process = true;
    tied.emplace(std::move(*ChildProcess::start(spec)));
    spec.ends_with_this_process = false;
    loose.emplace(std::move(*ChildProcess::start(spec)));
  }).join();
  std::this_thread::sleep_for(300ms);
  std::cout << "tied " << tied->pid() << " loose " << loose->pid() << std::endl;
  std::this_thread::sleep_for(300s);
}

TEST(ChildProcess, ATiedChildEndsWithThisProcessAlone) {
  ChildSpec spec;
  spec.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=ChildProcessHolder.StartsTwoChildrenFromAPassingThread"};
  spec.environment = child_environment();
  spec.environment->push_back(std::string(kHolderVariable) + "=1");
  spec.stdout_mode = ChildStream::pipe;
  auto holder = ChildProcess::start(spec);
  ASSERT_TRUE(holder.has_value());
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (out.find("loose ") == std::string::npos || !out.ends_with('\n')) {
    const auto seen = holder->pump_output([&out](ChildOutput, std::string_view bytes) { out.append(bytes); }, until);
    ASSERT_FALSE(seen.exited) << out;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << out;
  }
  const auto at = out.find("tied ");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream line(out.substr(at));
  std::string word;
  pid_t tied = 0, loose = 0;
  line >> word >> tied >> word >> loose;
  ASSERT_GT(tied, 0) << out;
  ASSERT_GT(loose, 0) << out;
  // The thread that started both has ended; the tied child runs on all the same.
  EXPECT_FALSE(process_ended(tied));
  EXPECT_FALSE(process_ended(loose));

  holder->kill_main();
  EXPECT_EQ(holder->wait({}, in(10s)), (ChildExit{-1, SIGKILL}));
  EXPECT_TRUE(ends_within(tied, 5s));
  EXPECT_FALSE(ends_within(loose, 500ms));
  kill(loose, SIGKILL);
}

}  // namespace
}  // namespace zorvik::test
