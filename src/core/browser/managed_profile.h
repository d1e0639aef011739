// The managed browser's own profile folder in the data folder, and the checks it must pass before
// every launch: no link on its path, inside the home folder, nobody else let in, owned by this
// user. Used by the launch.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace zorvik::browser {

// The data folder's "browser-automation/profile", not canonicalised; "launch_failed"
// "no HOME / USERPROFILE" without a home folder.
Result<std::filesystem::path> managed_profile_dir();

// The folder must exist. Every failure is "launch_failed" with the first failing check's text.
Result<void> verify_managed_browser_profile(const std::filesystem::path& profile);

}  // namespace zorvik::browser
