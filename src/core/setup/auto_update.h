// The start-up's automatic update: once at its start it reads the update pin, the record an
// earlier run left just before it installed an update, to learn whether that install replaced the
// program; then every hour it checks for a release and, unless the owner turned automatic
// installation off, installs it after a grace period. A target that failed to replace the program
// on the previous start is not installed again automatically in the same process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/setup/updates.h"

namespace zorvik::setup {

inline constexpr std::string_view kUpdatePinName = "last-update-attempt.json";

struct LastUpdateAttempt {
  std::string from_version;
  std::string to_version;
  std::uint64_t attempted_at_epoch_secs = 0;
  std::uint32_t attempt_count = 0;
  bool operator==(const LastUpdateAttempt&) const = default;
};

// The pin's path in the data folder; none without a home folder.
std::optional<std::filesystem::path> update_pin_path();
// The stored pin; none when there is no path, no file, or the text is not exactly the record
// (an object with the four keys of their types, others ignored, or an array of the four values).
std::optional<LastUpdateAttempt> read_update_pin();
std::optional<LastUpdateAttempt> parse_update_pin(std::string_view text);
// Pretty-printed with a two-space indent, the keys in the record's order, no final line feed.
std::string update_pin_text(const LastUpdateAttempt& pin);
// Deletes the pin file; failures (a missing file among them) are ignored.
void clear_update_pin();

// What the task uses; the start-up gives the real ones, the tests scripted ones and short waits.
struct AutoUpdateCourse {
  std::function<std::expected<UpdateCheckResult, UpdateFailure>()> check;
  // None: the install came back without an error.
  std::function<std::optional<UpdateFailure>()> install;
  std::function<void(std::string_view event, const Json& payload)> emit;
  std::function<void(const std::string& line)> log;  // one line after the "[updater] " tag
  // Waits that long; false when the task should end (the tests end it after their cycles).
  std::function<bool(std::chrono::milliseconds)> wait;
  std::chrono::milliseconds first_wait{3000};
  std::chrono::milliseconds grace{8000};
  std::chrono::milliseconds cycle{3600 * 1000};
  std::function<std::uint64_t()> now_epoch_secs;
  std::function<bool()> auto_install_disabled;
  std::string current_version;
};

// The task body: returns only when `wait` answers false.
void run_startup_auto_update(const AutoUpdateCourse& course);

// The course with the program's own operations, events through `emit`.
AutoUpdateCourse program_auto_update_course(std::function<void(std::string_view, const Json&)> emit);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Whole-application tests shorten the program's course's wait before its first check and its
// grace before an automatic install to this many milliseconds (decimal digits; anything else
// keeps the shipped waits).
inline constexpr const char* kTestAutoUpdateWaitVariable = "ZORVIK_TEST_AUTO_UPDATE_WAIT_MS";
}  // namespace test_seams
#endif

}  // namespace zorvik::setup
