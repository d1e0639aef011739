/*
 * Answers questions about processes, mostly from /proc: which executable one runs, when this one
 * started, and whether one still lives. A tag joins the boot id, the process id and the start time
 * in clock ticks, because an id alone can be reused and ticks count from each boot. A tag from
 * current_process_tag can be kept and later given to process_tag_is_running, which reads the same
 * values afresh and compares them.
 */
#include "platform/running_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/file_handle.h"

namespace zorvik::platform {

std::expected<std::filesystem::path, std::error_code> current_executable_path() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(last_os_error());
    // readlink does not report cut text, so only a result shorter than the buffer is known to be
    // whole; otherwise the loop tries again with 8192 bytes, then 16384.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<DescriptorFacts, std::error_code> running_executable_facts() {
  return describe_path("/proc/self/exe", true);
}

namespace {

std::optional<std::string> first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

// Field 22 of /proc/<pid>/stat. The command name (field 2) may hold blanks and parentheses,
// so the count starts after its last ')'.
std::optional<std::uint64_t> start_ticks(std::int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto line = first_line(path.c_str());
  if (!line) return std::nullopt;
  const auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line->substr(close + 1));
  std::string field;
  // In "812 (a) b) S 1 ..." the text after the last ')' starts with S, which is field 3.
  for (int index = 3; rest >> field; ++index) {
    if (index != 22) continue;
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
  }
  return std::nullopt;
}

std::string boot_id() { return first_line("/proc/sys/kernel/random/boot_id").value_or("unknown-boot"); }

std::string tag_of(std::int64_t pid) {
  const auto ticks = start_ticks(pid);
  return boot_id() + "/" + std::to_string(pid) + "/" + (ticks ? std::to_string(*ticks) : "unknown");
}

}  // namespace

std::string current_process_tag() {
  static std::mutex mutex;
  static std::int64_t tagged_pid = -1;
  static std::string tag;
  const std::int64_t pid = ::getpid();
  std::lock_guard lock(mutex);
  // A forked child inherits these statics, so a changed process id makes it build a tag of its
  // own.
  if (pid != tagged_pid) {
    tag = tag_of(pid);
    tagged_pid = pid;
  }
  return tag;
}

std::chrono::system_clock::time_point process_started_at() {
  const auto ticks = start_ticks(::getpid());
  const long per_second = ::sysconf(_SC_CLK_TCK);
  std::ifstream stat("/proc/stat");
  std::string line;
  std::optional<std::int64_t> boot;
  while (std::getline(stat, line)) {
    if (!line.starts_with("btime ")) continue;
    std::int64_t seconds = 0;
    const char* begin = line.data() + 6;
    const auto [end, ec] = std::from_chars(begin, line.data() + line.size(), seconds);
    if (ec == std::errc() && end != begin) boot = seconds;
    break;
  }
  // When a value is missing the result is the clock's epoch, not an error.
  if (!ticks || !boot || per_second <= 0) return {};
  // Multiplying first keeps the milliseconds: 12345 ticks at 100 a second give 123450 ms after
  // boot.
  const auto since_boot = std::chrono::milliseconds(static_cast<std::int64_t>(*ticks) * 1000 / per_second);
  return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + since_boot;
}

std::expected<std::string, ProcessExecutableFailure> process_executable_path(std::uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  // The open folder stays tied to this one process, so the link read through it cannot belong to a
  // later process with the same id.
  const FileHandle process(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!process.valid()) return std::unexpected(ProcessExecutableFailure{true, last_os_error()});
  std::string path(32768, '\0');
  const ssize_t length = ::readlinkat(process.fd(), "exe", path.data(), path.size());
  if (length < 0) return std::unexpected(ProcessExecutableFailure{false, last_os_error()});
  path.resize(static_cast<std::size_t>(length));
  return path;
}

bool process_id_is_running(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 sends nothing and only tests for existence; EPERM means the process is there but may
  // not be signalled from here.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool process_tag_is_running(std::string_view tag) {
  const auto first = tag.find('/');
  const auto second = first == std::string_view::npos ? first : tag.find('/', first + 1);
  // A tag that cannot be judged counts as running, here and in the next two checks; false needs a
  // different boot, no such process, or another start time.
  if (second == std::string_view::npos) return true;
  const std::string_view boot = tag.substr(0, first);
  const std::string_view pid_text = tag.substr(first + 1, second - first - 1);
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return true;
  if (tag.substr(second + 1) == "unknown") return true;
  if (boot != boot_id()) return false;  // the machine restarted since
  const auto ticks = start_ticks(pid);
  if (!ticks) return false;                                 // no such process any more
  return tag.substr(second + 1) == std::to_string(*ticks);  // else the id was reused
}

}  // namespace zorvik::platform
