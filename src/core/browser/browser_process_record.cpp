/*
 * Clears away what an earlier browser left behind: a process still running on the profile, and the
 * temporary folder of its singleton socket. The process is found through a small JSON record
 * written after each start, the folder through the links the browser itself keeps in the profile.
 * A launch ends the leftover process, then removes the folder, then records its new browser; a
 * teardown drops the record and tries the folder again. Doubt leads to inaction: an unreadable
 * record kills nothing, and an unreadable lock keeps the folder.
 */
#include "core/browser/browser_process_record.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "base/json.h"
#include "core/foundation/state_file.h"
#include "platform/child_process.h"
#include "platform/folder_read.h"
#include "platform/owner_only_access.h"
#include "platform/running_process.h"
#include "platform/system.h"

namespace zorvik::browser {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecordLimit = 4096;
constexpr std::chrono::milliseconds kLeftoverEndWait{2000};
constexpr std::chrono::milliseconds kLeftoverPoll{20};
constexpr std::string_view kSingletonSocket = "SingletonSocket";
constexpr std::string_view kSingletonCookie = "SingletonCookie";
constexpr std::string_view kSingletonLock = "SingletonLock";

struct Recorded {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
};

// Both fields must be unsigned integers: {"pid":4321,"startTicks":98765} is accepted, while a pid
// of -5 or "4321" gives nothing.
std::optional<Recorded> read_record(const fs::path& record) {
  auto text = platform::read_private_file(record, kRecordLimit);
  if (!text) return std::nullopt;
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto pid = parsed->find("pid");
  const auto start = parsed->find("startTicks");
  if (pid == parsed->end() || !pid->is_number_unsigned() || start == parsed->end() || !start->is_number_unsigned())
    return std::nullopt;
  const auto id = pid->get<std::uint64_t>();
  // The number later selects a process group to kill, and for kill(2) the group values 0 and 1
  // would mean the caller's own group and every process it may signal. The upper bound,
  // 1073741823, keeps the cast to pid_t in range.
  if (id < 2 || id > 0x3fffffff) return std::nullopt;
  return Recorded{static_cast<pid_t>(id), start->get<std::uint64_t>()};
}

// Comparing the start time also ends the wait when the number has already passed to another
// process.
bool still_runs(const Recorded& recorded) {
  const auto facts = platform::process_facts(recorded.pid);
  return facts && facts->start_ticks == recorded.start_ticks;
}

// The kernel marks an image replaced since it started (an upgrade of the browser) " (deleted)".
bool runs_executable(pid_t pid, const fs::path& executable) {
  const auto path = platform::process_executable_path(static_cast<std::uint32_t>(pid));
  if (!path) return false;
  const std::string expected = executable.string();
  // A comparison of text, so the caller has to pass the resolved path, as the launch does.
  return *path == expected || *path == expected + " (deleted)";
}

// Whether the process the lock names may still run: a lock that cannot be read as "host-pid"
// counts as held, so nothing of a browser that may still use it is removed.
bool singleton_lock_held(const fs::path& profile) {
  std::error_code error;
  // The lock is a link whose target is the text itself, not a file to open. No link means no
  // holder; another error counts as held.
  const fs::path lock = fs::read_symlink(profile / kSingletonLock, error);
  if (error) return error != std::errc::no_such_file_or_directory;
  const std::string text = lock.string();
  // The last dash is the separator, since host names may contain dashes: "my-pc-4321" gives 4321.
  const auto dash = text.rfind('-');
  if (dash == std::string::npos) return true;
  std::uint32_t pid = 0;
  const char* end = text.data() + text.size();
  const auto [last, failed] = std::from_chars(text.data() + dash + 1, end, pid);
  if (failed != std::errc() || last != end || pid < 1 || pid > 0x3fffffff) return true;
  // Start times are not compared here, so a reused number counts as held and the folder stays.
  return platform::process_facts(static_cast<pid_t>(pid)).has_value();
}

}  // namespace

Result<fs::path> write_browser_process_record(const fs::path& profile, pid_t pid) {
  // The start time must come from the same call that end_leftover_browser compares with later.
  const auto facts = platform::process_facts(pid);
  if (!facts)
    return fail(tool_error_new("launch_failed", "the browser's process could not be looked at after its start"));
  const fs::path record = profile / kBrowserProcessRecordName;
  OrderedJson text;
  text["pid"] = static_cast<std::int64_t>(pid);
  text["startTicks"] = facts->start_ticks;
  if (auto written = foundation::replace(record, json_text(text)); !written)
    return fail(tool_error_with_message("launch_failed", "record the browser's process: " + written.error().message));
  return record;
}

void forget_browser_process_record(const fs::path& record, pid_t pid) {
  const auto recorded = read_record(record);
  // A record that already names a newer browser stays: with 5000 recorded, a call for 4321 changes
  // nothing.
  if (!recorded || recorded->pid != pid) return;
  std::error_code ignored;
  fs::remove(record, ignored);
}

bool end_leftover_browser(const fs::path& profile, const fs::path& executable) {
  const fs::path record = profile / kBrowserProcessRecordName;
  const auto recorded = read_record(record);
  bool ended = false;
  if (recorded) {
    const auto facts = platform::process_facts(recorded->pid);
    // The group test makes sure the group killed is the one this process leads. The parent test
    // leaves out a browser this application started itself, which its session has to kill and
    // reap.
    if (facts && facts->start_ticks == recorded->start_ticks && facts->group == recorded->pid &&
        facts->parent != static_cast<pid_t>(platform::process_id()) && runs_executable(recorded->pid, executable)) {
      ended = platform::kill_process_group(recorded->pid);
      // Until it is gone it still holds the profile, and a browser started on it would only hand
      // its arguments to that one and exit.
      const auto until = std::chrono::steady_clock::now() + kLeftoverEndWait;
      // At most about a hundred polls. The result stays true when the time runs out, so it tells
      // that the kill was sent, not that the process is gone.
      while (ended && still_runs(*recorded) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kLeftoverPoll);
    }
  }
  std::error_code ignored;
  // Removed whatever was found, so a malformed or outdated record does not stay for the next
  // launch.
  fs::remove(record, ignored);
  return ended;
}

bool remove_stale_browser_singleton(const fs::path& profile) {
  std::error_code error;
  const fs::path socket = fs::read_symlink(profile / kSingletonSocket, error);
  if (error || !socket.is_absolute() || socket.filename() != kSingletonSocket) return false;
  const fs::path folder = socket.parent_path();
  // A link to "/SingletonSocket" would make the root the folder to remove; the root has no file
  // name and is refused here.
  if (folder.filename().empty() || singleton_lock_held(profile)) return false;
  // A folder someone else made under that name, or one holding anything else, is left as it is.
  constexpr std::string_view kLeftover[] = {kSingletonSocket, kSingletonCookie};
  // Removes just the folder; the links in the profile stay.
  return platform::remove_private_folder_holding_only(folder, kLeftover);
}

}  // namespace zorvik::browser
