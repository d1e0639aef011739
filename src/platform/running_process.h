// Facts of this process that outlive it in records: the program file it runs, and a tag that
// tells later whether the process still runs. Used by the host pin and by the tool ledger,
// which closes executions that a process left unfinished when it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/owner_only_files.h"

namespace zorvik::platform {

// The path of the program file this process runs, as the kernel records it. After the file
// was replaced or removed the kernel appends " (deleted)", and that name no longer opens the
// running image.
std::expected<std::filesystem::path, std::error_code> current_executable_path();
// Facts of the image this process runs (not of whatever its path names now).
std::expected<DescriptorFacts, std::error_code> running_executable_facts();

// "<boot id>/<pid>/<start time in clock ticks since boot>": unique to this process across
// restarts of the machine and reuse of process ids. Worked out again after a fork.
std::string current_process_tag();
// False once the process of the tag has ended (also after a restart of the machine); true
// while it runs, and for a tag that does not read as one (nothing is claimed about it).
bool process_tag_is_running(std::string_view tag);

// When this process started, by the wall clock, never later than it really did (the kernel keeps
// it in clock ticks since a boot time of whole seconds); the epoch when it cannot be read.
std::chrono::system_clock::time_point process_started_at();
// Why another process's executable path could not be read: the process itself could not be
// looked at (it ended, or belongs to another user), or it could but its link could not be read.
struct ProcessExecutableFailure {
  bool process_unavailable = false;
  std::error_code error;
};
// The path of the program file the process of `pid` runs, as the kernel records it (with its
// " (deleted)" mark); at most 32768 bytes of it, so a text of that length was cut.
std::expected<std::string, ProcessExecutableFailure> process_executable_path(std::uint32_t pid);

// Whether a process of this id runs now (of any user); a reused id reads as running.
bool process_id_is_running(std::int64_t pid);

}  // namespace zorvik::platform
