/*
 * Gives the tests folders that vanish, helper processes, waits with a deadline and views of other
 * processes through /proc. The classes tie a resource to a scope: what the constructor creates,
 * forks or sets, the destructor removes, reaps or puts back. The waiting helpers test first and
 * look at the clock afterwards, so a condition that already holds succeeds even with no time left.
 * run_process starts a program, feeds its input, collects both outputs until they close or time
 * runs out, then reaps it.
 */
#include "support/test_support.h"

#include "core/foundation/audit.h"
#include "core/foundation/local_tool_credentials.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zorvik::test {

// mkdtemp writes the chosen name over the X's, so it needs a writable string, and path_ is taken
// only after it has succeeded.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every filesystem call here takes an error code, because an exception leaving a destructor
  // would end the test program.
  std::error_code ec;
  // Tests may leave folders without write bits behind; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs while the iterator stands on the folder, before the increment opens it. Links are
    // skipped because permissions() follows them and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string zorvik_bin() { return ZORVIK_BIN; }
std::string zorvik_testing_bin() { return ZORVIK_TESTING_BIN; }

// A zombie counts as ended, as does a process without a stat file. The state letter stands two
// places after the last ")": in "7 (sh) Z 1" that is index 5, so index 7 holds "Z". The last one
// is taken because the program name may contain ")" itself.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool ends_within(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Only root may take on another user's ids, so other callers get none and have to do without. The
// "--" keeps setpriv from reading the command's own options.
std::optional<std::vector<std::string>> as_another_user(const std::vector<std::string>& argv) {
  if (::geteuid() != 0) return std::nullopt;
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

ExchangeLoop::ExchangeLoop(const std::filesystem::path& a, const std::filesystem::path& b,
                           std::chrono::microseconds pause) {
  // A shared mapping, since after fork ordinary memory is a private copy and the child's count
  // would never reach the parent.
  void* shared = ::mmap(nullptr, sizeof(unsigned long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  counter_ = static_cast<volatile unsigned long*>(shared);
  *counter_ = 0;
  // Under root the child gives up its groups, then the group ids, then the user ids: once the user
  // ids are gone it could no longer change the others. If a step fails it exits and the count
  // stays 0.
  other_user_ = ::geteuid() == 0;
  // Built before the fork, because allocating memory in the child could block on a lock another
  // thread held.
  const std::string first = a.string(), second = b.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only system calls from here: the parent may have had other threads.
    if (other_user_ && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                        ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    for (;;) {
      // The exchange is one atomic step, so neither name is ever missing in between. A failed
      // attempt is not counted and is simply tried again.
      if (::syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
        *counter_ = *counter_ + 1;
      }
      if (pause.count() > 0) ::usleep(static_cast<useconds_t>(pause.count()));
    }
  }
}

ExchangeLoop::~ExchangeLoop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // The child never leaves its loop by itself, so it is killed first; waiting then leaves no
    // zombie behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (counter_ != nullptr) ::munmap(const_cast<unsigned long*>(counter_), sizeof(unsigned long));
}

// After the fork only the child writes the counter, so its plain increment loses no swap. The
// value may grow between two calls.
unsigned long ExchangeLoop::swaps() const { return *counter_; }

// The child never calls exec, so it keeps copies of all descriptors open at the fork, even those
// marked close-on-exec, until release().
ForkedDescriptorHolder::ForkedDescriptorHolder() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only system calls from here: the parent may have had other threads.
    ::close(ends[1]);
    char byte = 0;
    // Nothing is ever written to the pipe: read returns 0 once the parent closes the writing end.
    // The child had to close its own copy of that end, or it would wait for itself.
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ends[0]);
  release_fd_ = ends[1];
}

ForkedDescriptorHolder::~ForkedDescriptorHolder() { release(); }

// Closing comes before waiting, since the child ends only when the pipe does. Both members are
// reset to -1, so a second call, or the destructor after an explicit call, does nothing.
void ForkedDescriptorHolder::release() {
  if (release_fd_ >= 0) ::close(release_fd_);
  release_fd_ = -1;
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

// A file that does not exist yet reads as empty text, so this also waits for its creation. Returns
// the whole content as read at the match, not just the text sought.
std::optional<std::string> wait_for_file_text(const std::filesystem::path& path, const std::string& text,
                                              double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::string content = read_text_file(path);
    if (content.find(text) != std::string::npos) return content;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Looks at a link itself, not its target. A path that cannot be examined gives 0, the same as a
// file without any permission bits.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> entries_open_to_others(const std::filesystem::path& folder) {
  std::vector<std::string> open;
  auto note = [&](const std::filesystem::path& path) {
    const unsigned mode = mode_of(path);
    // Links are listed whatever their mode. Otherwise any group or other bit counts: 0640 & 077 is
    // 040, so the entry is listed, while 0600 gives 0 and is not.
    if (std::filesystem::is_symlink(path) || (mode & 077) != 0)
      open.push_back(fmt::format("{} {:04o}", path.string(), mode));
  };
  // The iterator yields only what is inside the folder, so the folder itself is noted separately.
  note(folder);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != decltype(it)();
       it.increment(ec))
    note(it->path());
  // A walk that broke off adds an entry, so it cannot pass for a folder with nothing open.
  if (ec) open.push_back("walk failed: " + ec.message());
  return open;
}

// The kernel separates arguments with NUL bytes, so a marker with a space matches only inside a
// single argument.
std::vector<pid_t> processes_with_command_line(std::string_view marker) {
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Plain reads: a process gone between listing and reading fails the read, which only means
    // it is not there any more.
    const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      line.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The test program is left out, as its own command line may hold the marker.
    if (pid != ::getpid() && line.find(marker) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Finds direct children only, without zombies. The kernel keeps at most 15 characters of a
// program's name here, so a longer `name` never matches.
std::vector<pid_t> running_children_named(std::string_view name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (name) state ppid ...": the name may hold anything, so the last ")" counts.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // Skips ") " to reach the state: in "12 (my sh) S 7" the brackets are at 3 and 9, the rest is
    // "S 7" and the name "my sh".
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && text.substr(open + 1, close - open - 1) == name)
      found.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A file that cannot be opened gives "", just like an empty one.
std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream's buffer copies in blocks; an iterator over characters took minutes over a program
  // file where the test code is compiled unoptimised (the instrumented build).
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return std::move(text).str();
}

// Standard input, output and error are left out. Each result is the number and what it refers to,
// as in "5 /path".
std::vector<std::string> descriptors_open_across_exec(pid_t pid) {
  std::vector<std::string> open;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", error)) {
    const std::string fd = entry.path().filename().string();
    if (std::stoi(fd) <= 2) continue;
    const std::string info = read_text_file(proc / "fdinfo" / fd);
    const auto at = info.find("flags:");
    // A descriptor closed since the listing has no flags to read and is passed over.
    if (at == std::string::npos) continue;
    constexpr unsigned long kCloseOnExec = 02000000;  // O_CLOEXEC, as fdinfo shows it (octal)
    if ((std::stoul(info.substr(at + 6), nullptr, 8) & kCloseOnExec) != 0) continue;
    std::error_code unread;
    open.push_back(fd + " " + std::filesystem::read_symlink(entry.path(), unread).string());
  }
  return open;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare against a fixed list.
  std::ranges::sort(names);
  return names;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void write_private_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // Replaces the mode rather than adding to it, so the result is 0600 whatever the umask or an
  // existing file's mode.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// argv[0] must be a path, as PATH is not searched. A program that overruns the timeout is killed
// and reported through `signal`, with the output read so far.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // dup2 clears close-on-exec on the copies, so the child keeps just its three standard streams.
  // With the writing end of its own input it would never see that input end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  // Changes only the name the program sees; the file started is still argv[0].
  if (options.argv0) cargv[0] = const_cast<char*>(options.argv0->c_str());
  cargv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> cenv;
  char** envp = environ;
  // The given variables replace the inherited environment entirely, except for the additions
  // below.
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_storage.push_back(k + "=" + v);
    if (!options.env->contains("PATH")) env_storage.push_back("PATH=/usr/bin:/bin");
#ifdef ZORVIK_TEST_SEAMS
    // The test's own account credential target reaches the programs it starts, whatever else
    // their environment holds.
    const char* account = foundation::test_seams::kTestAccountTargetVariable;
    if (const char* target = std::getenv(account); target && !options.env->contains(account))
      env_storage.push_back(std::string(account) + "=" + target);
#endif
    // Pointers are taken only once env_storage is complete, since growing it could move the
    // strings.
    for (auto& e : env_storage) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held these writing ends, its reads would never report the end of output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  // A program may exit without reading its input; the write then fails instead of killing the
  // tests. The setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  if (!options.stdin_text.empty()) {
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  close(in_pipe[1]);

  ProcessResult result;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(options.timeout_seconds * 1000));
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(f.fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(f.fd);
        // poll ignores negative descriptors, so the other stream can be read on alone.
        f.fd = -1;
        --open_count;
      } else {
        (f.fd == out_pipe[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

NoSavedTenant::NoSavedTenant() {
  // The reader is global to the process, so this affects all code that asks for the tenant until
  // the destructor sets it to null.
  foundation::set_credential_tenant_reader([] { return std::optional<std::string>(); });
}
NoSavedTenant::~NoSavedTenant() { foundation::set_credential_tenant_reader(nullptr); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// A variable that was unset before is removed again, not left empty. Nested scopes for one name
// unwind correctly when destroyed in reverse order.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace zorvik::test
