// The record of the managed browser's process in its profile folder: its id and the time it
// started. An application killed outright cannot end its browser; should the browser outlive it,
// the next launch finds it by this record and ends it, and only it: a process id the system gave
// again to another program has another start time. Used by the launch and the session.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/child_process.h"

namespace zorvik::browser {

inline constexpr std::string_view kBrowserProcessRecordName = "zorvik-browser-process.json";

// Records the running process `pid` in the profile, owner-only; the record's path.
Result<std::filesystem::path> write_browser_process_record(const std::filesystem::path& profile, pid_t pid);

// Removes the record when it still names `pid`.
void forget_browser_process_record(const std::filesystem::path& record, pid_t pid);

// When the profile's record names a process that still runs with the start time recorded, leads
// its process group, runs `executable` and is no child of this process (so a browser of an
// earlier run of the application), SIGKILL to its group and a wait of up to two seconds for it
// to go. The record is removed. Whether such a browser was found.
bool end_leftover_browser(const std::filesystem::path& profile, const std::filesystem::path& executable);

// The browser keeps the socket by which a second start finds the first in a folder of its own in
// the shared temporary folder, and the profile's "SingletonSocket" link names it. Ended by a kill,
// as every session is, it leaves that folder behind. When the process the profile's
// "SingletonLock" names ("host-pid") no longer runs, that folder is removed: only if it is a real
// folder of this user, for this user alone, holding nothing but "SingletonSocket" and
// "SingletonCookie". Whether it was removed.
bool remove_stale_browser_singleton(const std::filesystem::path& profile);

}  // namespace zorvik::browser
