// Ending this process's own children before another program runs in its place: the children of
// the named kind end (a kill for one that ignores the request), a child that had already ended is
// reaped, and every other running child is left as it was. Giving back start-up's memory lets go
// of the program's read-only pages and keeps every page the process wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_image.h"
#include "support/test_support.h"

namespace zorvik::platform {
namespace {

pid_t spawn_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ), 0) << argv[0];
  return pid;
}

char child_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ProcessImage, EndingChildrenEndsTheNamedReapsTheEndedAndLeavesTheRest) {
  const pid_t polite = spawn_child({"/bin/sleep", "60"});
  // An ignored signal stays ignored across exec: this one needs the kill.
  const pid_t stubborn = spawn_child({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 60"});
  const pid_t ended = spawn_child({"/bin/true"});
  const pid_t bystander = spawn_child({"/usr/bin/tail", "-f", "/dev/null"});
  ASSERT_TRUE(test::wait_until([&] { return child_state(ended) == 'Z'; }, 30));
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::ifstream comm("/proc/" + std::to_string(stubborn) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name == "sleep";
      },
      30));

  const auto started = std::chrono::steady_clock::now();
  end_child_processes("sleep", std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_TRUE(reaped(polite));
  EXPECT_TRUE(reaped(stubborn));
  EXPECT_TRUE(reaped(ended));
  EXPECT_GE(took, std::chrono::milliseconds(300));  // the stubborn one outlasted the request
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the other child was ended";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// At a start, the children the process already has (an earlier program in the same process left
// them) are reaped once they end, whether ended already or later; a child started afterwards is
// left to its starter. Run in a child process of its own, whose children are only the test's.
TEST(ProcessImage, AStartReapsTheChildrenItInheritedAndNoOthers) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t ended = spawn_child({"/bin/true"});
    const pid_t ending = spawn_child({"/bin/sleep", "0.3"});
    if (!test::wait_until([&] { return child_state(ended) == 'Z'; }, 30)) ::_exit(10);
    reap_inherited_children();
    const pid_t later = spawn_child({"/bin/true"});
    // Gone from the process table without a wait of ours: someone else reaped them.
    if (!test::wait_until([&] { return child_state(ended) == 0; }, 10)) ::_exit(11);
    if (!test::wait_until([&] { return child_state(ending) == 0; }, 10)) ::_exit(12);
    // The later child is still this process's to wait for.
    int status = -1;
    if (::waitpid(later, &status, 0) != later || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the first child never ended, 11/12: an inherited child was not reaped, "
                                       "13: the later child was taken from its starter";
}

// The program put in this process's place gets the environment given, not this process's, and
// only the standard streams: a descriptor opened without close-on-exec stays behind.
TEST(ProcessImage, AReplacementKeepsOnlyTheStandardStreamsAndTakesTheGivenEnvironment) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::open("/dev/null", O_RDONLY) < 3) ::_exit(3);  // inheritable, as a library may leave one
    // The listing's own folder descriptor is closed again once the pattern is expanded.
    replace_process("/bin/sh",
                    {"sh", "-c",
                     "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; "
                     "echo \"env=$GIVEN:${HOME-unset}\""},
                    {"GIVEN=yes"});
    ::_exit(4);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "0\n1\n2\nenv=yes:unset\n");
}

// Written at run time (.data), and pointers the loader relocates before it makes them read-only:
// a page of either dropped would come back as the file holds it.
int written_at_run_time = 7;
const char* const relocated_names[] = {"first", "second"};
struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const { return 0; }
};
struct Square : Shape {
  int sides() const override { return 4; }
};

// The resident KiB of this program's own mappings that are not writable.
long resident_read_only_kib() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool counting = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first, perms, offset, device, inode, path;
    fields >> first >> perms >> offset >> device >> inode >> path;
    if (first.find('-') != std::string::npos && !first.ends_with(':')) {
      counting = path == self && perms.find('w') == std::string::npos;
    } else if (counting && first == "Rss:") {
      total += std::stol(perms);
    }
  }
  return total;
}

TEST(ProcessImage, GivingBackStartUpMemoryDropsTheProgramsReadOnlyPagesAndKeepsWhatItWrote) {
  written_at_run_time = 42;
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  const long before = resident_read_only_kib();
  ASSERT_GT(before, 0);

  EXPECT_GT(release_start_up_memory(), 0u);
  const long after = resident_read_only_kib();
  EXPECT_LT(after, before / 2) << "before " << before << " KiB, after " << after << " KiB";

  volatile int index = 1;
  EXPECT_EQ(written_at_run_time, 42);
  EXPECT_EQ(std::string_view(relocated_names[index]), "second");
  EXPECT_EQ(shape->sides(), 4);
  // What ran before runs again from the file.
  const pid_t child = spawn_child({"/bin/true"});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zorvik::platform
