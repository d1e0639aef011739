// Shared helpers of the test suites: temporary folders and spawning the built executable.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace zorvik::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Replaces the environment when set; PATH is kept unless given.
  std::optional<std::map<std::string, std::string>> env;
  std::string stdin_text;
  double timeout_seconds = 30;
  // Element 0 as the program sees it, when it should differ from the path run.
  std::optional<std::string> argv0;
};

// Runs `argv` (argv[0] is the program's path) and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs `argv`, expects it to exit 0 and gives its standard output.
std::string run_ok(const std::vector<std::string>& argv);

// The whole content of a file; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// The descriptors of a process beyond the standard streams that an exec would leave open, each as
// "<number> <what it names>": what a program that replaces itself must not pass on.
std::vector<std::string> descriptors_open_across_exec(pid_t pid);

// "ok", or the refusal's code and message: how the tests compare outcomes.
inline std::string outcome(const Error& e) { return e.code + ": " + e.message; }
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : outcome(r.error());
}

// The names of the folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Writes the bytes to the file, created or truncated (its folders created first).
void write_file(const std::filesystem::path& path, std::string_view bytes);

// What `run` writes to the standard error stream.
std::string stderr_of(const std::function<void()>& run);

// Writes the text to the file (its folders created first), created or truncated, with mode 0600: this system's private
// files (the profile, ...) are read only when nobody else can use them.
void write_private_file(const std::filesystem::path& path, std::string_view text);

// The permission bits of the entry itself (a final link not followed).
unsigned mode_of(const std::filesystem::path& path);

// Whether the process is gone or only waits to be reaped (a zombie).
bool process_ended(int pid);
// Whether it has ended within the time given.
bool ends_within(int pid, std::chrono::milliseconds limit);

// Every entry at or under `folder` whose permission bits let group or others in, as
// "path mode" lines (links are listed, never followed: the program makes none); empty when none.
std::vector<std::string> entries_open_to_others(const std::filesystem::path& folder);

// The other processes whose command line holds `marker`. A process that ends while the table is
// read is simply not listed.
std::vector<pid_t> processes_with_command_line(std::string_view marker);

// The running (not yet ended) children of this process whose program name is `name`.
std::vector<pid_t> running_children_named(std::string_view name);

// Asks `condition` every tenth of a second until it holds (true) or `seconds` have passed
// (false). Whole-application tests wait on what they need to see this way, never for a fixed time.
bool wait_until(const std::function<bool()>& condition, double seconds);

// The built `zorvik-studio` executable.
std::string zorvik_bin();
// The same program built with the test seams (`zorvik-studio-testing`): WebDriver sessions
// may drive its pages.
std::string zorvik_testing_bin();

// `argv` run as another user (nobody, 65534) through setpriv; none when this process may not
// switch users, that is when it does not run as root.
std::optional<std::vector<std::string>> as_another_user(const std::vector<std::string>& argv);

// Another user's hostile process: swaps the names `a` and `b` (renameat2 with RENAME_EXCHANGE)
// again and again, `pause` after each swap, until the guard ends, as uid and gid 65534 when this process runs as root
// and as this user otherwise (`as_other_user()` says which). Both names must be in folders that user may write.
// `swaps()` reads how many exchanges the loop made, through a shared counter.
class ExchangeLoop {
 public:
  ExchangeLoop(const std::filesystem::path& a, const std::filesystem::path& b,
               std::chrono::microseconds pause = std::chrono::microseconds(0));
  ~ExchangeLoop();
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;
  bool as_other_user() const { return other_user_; }
  unsigned long swaps() const;

 private:
  pid_t pid_ = -1;
  bool other_user_ = false;
  volatile unsigned long* counter_ = nullptr;
};

// A child forked at construction that keeps a copy of every descriptor this process had open
// then, and with it every lock held through them, until `release()` or the guard's end: what
// the child of a program start made by another thread holds from its fork to its exec.
class ForkedDescriptorHolder {
 public:
  ForkedDescriptorHolder();
  ~ForkedDescriptorHolder();
  ForkedDescriptorHolder(const ForkedDescriptorHolder&) = delete;
  ForkedDescriptorHolder& operator=(const ForkedDescriptorHolder&) = delete;
  // Lets the child end and waits for it.
  void release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// Waits until the file holds `text`; the file's content then, or none when the time ran out.
std::optional<std::string> wait_for_file_text(const std::filesystem::path& path, const std::string& text,
                                              double seconds = 20);

// Sets an environment variable for the scope of the guard.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Audit lines look up the saved account's tenant in the (shared) test keyring; a test that
// compares whole lines reads no saved tenant while this lives.
class NoSavedTenant {
 public:
  NoSavedTenant();
  ~NoSavedTenant();
  NoSavedTenant(const NoSavedTenant&) = delete;
  NoSavedTenant& operator=(const NoSavedTenant&) = delete;
};

}  // namespace zorvik::test
