/*
 * Checks for releases, installs them, and keeps a small JSON pin on disk so that one process can
 * tell the next what it tried. run_startup_auto_update reaches the updater, the clock, the log and
 * the pages through the callbacks of its course, but reads and writes the pin itself in the data
 * folder. The pin is written before an install, judged once at the next start against the running
 * version, and removed when the version has changed or the install failed early. Two locals of the
 * loop, handled and skip_target, carry its decisions from cycle to cycle.
 */
#include "core/setup/auto_update.h"

#include <charconv>
#include <limits>
#include <thread>

#include "base/diagnostic.h"
#include "core/foundation/app_shell.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_files.h"
#ifdef ZORVIK_TEST_SEAMS
#include "platform/system.h"
#endif

namespace zorvik::setup {

// What the automatic update tells the pages, as "zorvik:update." events that only it raises.
const foundation::ShellEvent kAutoUpdateEvents{"zorvik:update.", foundation::ShellEvent::Family};

namespace {

// Both the largest count accepted from a file and the value at which write_update_pin stops
// counting up.
constexpr std::uint32_t kMaxAttemptCount = std::numeric_limits<std::uint32_t>::max();

template <typename J>
std::optional<LastUpdateAttempt> pin_from_values(const J& from, const J& to, const J& at, const J& count) {
  // The types are tested before any value is taken, and one wrong value refuses the whole record,
  // so a caller never sees a half-filled pin.
  if (!from.is_string() || !to.is_string() || !at.is_number_unsigned() || !count.is_number_unsigned())
    return std::nullopt;
  // The count is compared at 64 bits before it is narrowed: 4294967296 is refused here, where the
  // cast alone would turn it into 0.
  if (count.template get<std::uint64_t>() > kMaxAttemptCount) return std::nullopt;
  return LastUpdateAttempt{from.template get<std::string>(), to.template get<std::string>(),
                           at.template get<std::uint64_t>(),
                           static_cast<std::uint32_t>(count.template get<std::uint64_t>())};
}

// An unsigned JSON number: a non-negative integer written without a fraction or exponent.
Json normalise_unsigned(const Json& value) {
  // is_number_integer also holds for unsigned values, hence the second test. A signed 5 becomes an
  // unsigned 5; -1 and 5.0 pass through unchanged and pin_from_values then refuses them.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0)
    return Json(static_cast<std::uint64_t>(value.get<std::int64_t>()));
  return value;
}

}  // namespace

// Without a data folder the whole pin mechanism goes quiet: reading finds no pin, and writing and
// clearing do nothing.
std::optional<std::filesystem::path> update_pin_path() {
  auto data = foundation::data_dir();
  if (!data) return std::nullopt;
  return *data / std::string(kUpdatePinName);
}

std::optional<LastUpdateAttempt> parse_update_pin(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  if (v.is_array()) {
    // The array form carries no names, so position decides: from, to, time, count. Its length must
    // match exactly, while the object form tolerates extra keys.
    if (v.size() != 4) return std::nullopt;
    return pin_from_values(v[0], v[1], normalise_unsigned(v[2]), normalise_unsigned(v[3]));
  }
  if (!v.is_object()) return std::nullopt;
  // Every key is checked first because operator[] on a const object must not be asked for a key it
  // lacks.
  for (const char* key : {"from_version", "to_version", "attempted_at_epoch_secs", "attempt_count"})
    if (!v.contains(key)) return std::nullopt;
  return pin_from_values(v["from_version"], v["to_version"], normalise_unsigned(v["attempted_at_epoch_secs"]),
                         normalise_unsigned(v["attempt_count"]));
}

// An unreadable file and a malformed record look the same as no pin, so the start-up then treats
// the run as having no earlier attempt.
std::optional<LastUpdateAttempt> read_update_pin() {
  const auto path = update_pin_path();
  if (!path) return std::nullopt;
  auto text = platform::read_whole_file(*path);
  if (!text) return std::nullopt;
  return parse_update_pin(*text);
}

std::string update_pin_text(const LastUpdateAttempt& pin) {
  // The ordered type keeps the keys as inserted. Their names must stay the ones parse_update_pin
  // looks up, or the next start would find no pin.
  OrderedJson out = OrderedJson::object();
  out["from_version"] = pin.from_version;
  out["to_version"] = pin.to_version;
  out["attempted_at_epoch_secs"] = pin.attempted_at_epoch_secs;
  out["attempt_count"] = pin.attempt_count;
  return out.dump(2);
}

void clear_update_pin() {
  if (const auto path = update_pin_path()) (void)foundation::remove_durably(*path);
}

namespace {

void write_update_pin(const AutoUpdateCourse& course, const std::string& target) {
  const auto path = update_pin_path();
  if (!path) return;
  (void)platform::create_private_directories(path->parent_path());
  std::uint32_t count = 1;
  // The old pin is read before it is replaced. The count goes on only for the same pair of
  // versions: a stored 1.0 to 1.1 with count 2 becomes 3, while a move to 1.2 starts again at 1.
  // At the maximum it stays put instead of wrapping to 0.
  if (const auto stored = read_update_pin();
      stored && stored->from_version == course.current_version && stored->to_version == target)
    count = stored->attempt_count == kMaxAttemptCount ? kMaxAttemptCount : stored->attempt_count + 1;
  const LastUpdateAttempt pin{course.current_version, target, course.now_epoch_secs(), count};
  (void)foundation::replace(*path, update_pin_text(pin));
}

// The install failures before anything was downloaded: the pin goes and the next cycle tries
// again. Counting these as started would keep the pin, and the next start would report a swap
// that never happened and skip that release.
bool install_started(const UpdateFailure& failure) {
  // The failure is classified by its message text, so these strings must stay in step with the
  // messages install_update gives. A message that matches none of them counts as started.
  const std::string& m = failure.message;
  return !(m.find("re-check") != std::string::npos || m.starts_with("plugin init: ") ||
           m == "no update available; maybe the check raced a new release?" ||
           m == "an update is already being installed");
}

#ifdef ZORVIK_TEST_SEAMS
std::optional<std::chrono::milliseconds> auto_update_test_wait() {
  const auto text = platform::env_var(test_seams::kTestAutoUpdateWaitVariable);
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // The whole text must be digits: "50ms" parses as 50 but stops at the "m", and 4294967296 sets
  // ec because it does not fit 32 bits.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}
#endif

}  // namespace

void run_startup_auto_update(const AutoUpdateCourse& course) {
  if (!course.wait(course.first_wait)) return;
  // Once true, no further automatic install is tried in this process; the checks and their log
  // lines go on.
  bool handled = false;
  std::optional<std::string> skip_target;
  const std::string& current = course.current_version;

  if (const auto pin = read_update_pin()) {
    // Only from_version decides. With a pin from 1.0 to 1.1, a program still at 1.0 did not
    // advance; at any other version the install counts as done.
    if (pin->from_version != current) {
      course.log("previous auto-install v" + pin->from_version + " \u2192 v" + pin->to_version +
                 " succeeded (now on v" + current + "); clearing pin");
      clear_update_pin();
    } else {
      course.log("previous auto-install v" + pin->from_version + " \u2192 v" + pin->to_version +
                 " did NOT advance the binary (still v" + current +
                 "); skipping auto-install for that target this session (attempt_count was " +
                 std::to_string(pin->attempt_count) + ")");
      // The pin stays on disk in this branch, so later starts at the same version report the
      // failure again until a new attempt overwrites the pin or the version changes.
      course.emit("zorvik:update.bundle_swap_failed", Json{{"attemptCount", pin->attempt_count},
                                                           {"attemptedAtEpochSecs", pin->attempted_at_epoch_secs},
                                                           {"attemptedToVersion", pin->to_version},
                                                           {"currentVersion", current}});
      skip_target = pin->to_version;
    }
  }

  for (;;) {
    auto checked = course.check();
    // A failed check leaves handled untouched, so the next cycle simply asks again.
    if (!checked) {
      course.log("check failed: " + checked.error().message + " (" + checked.error().kind + ")");
    } else if (!checked->updateAvailable) {
      course.log("no update available; current=" + checked->currentVersion);
    } else {
      course.log("update available: " + checked->currentVersion + " -> " +
                 checked->availableVersion.value_or("(none given)"));
      // The setting is asked each time an update is found, but its first "off" sets handled, so
      // switching it back later has no effect until a restart.
      const bool off = course.auto_install_disabled();
      const std::string target = checked->availableVersion.value_or("");
      const bool skip_match = skip_target && *skip_target == target;
      // The order matters: "off" is reported ahead of a skipped target, and the handled test keeps
      // either message from being logged again every cycle.
      if (off && !handled) {
        handled = true;
        course.log("QUILLMERE_DISABLE_AUTO_INSTALL=1 \u2014 skipping auto-install of v" + target +
                   "; UPDATE pill remains for manual click");
      } else if (handled) {
        // decided earlier in this process
      } else if (skip_match) {
        // This also ends automatic installs of other targets for the rest of the process, since
        // handled is tested before the target.
        handled = true;
        course.log("skipping auto-install of v" + target +
                   " \u2014 same target failed to advance the binary on the previous boot. UPDATE pill remains; "
                   "the bundle-swap-failed banner is showing.");
      } else {
        course.log("auto-installing v" + target +
                   " after 8s grace (v0.1.113 \u2014 guarded by post-restart version pin)\u2026");
        // Written before the install because a successful one is not expected to return here;
        // afterwards there would be no chance to leave the record.
        write_update_pin(course, target);
        if (!course.wait(course.grace)) return;
        const auto failure = course.install();
        // The pin is kept here, so the next start still compares versions and learns whether the
        // program was replaced.
        if (!failure) {
          handled = true;
          course.log("auto-install returned Ok unexpectedly");
        } else {
          const bool started = install_started(*failure);
          if (started) {
            handled = true;
          } else {
            // handled stays false as well, so the next cycle makes a full new attempt, and its pin
            // starts at count 1 again.
            clear_update_pin();
          }
          course.log("auto-install failed (kind=" + failure->kind + ", started=" + (started ? "true" : "false") +
                     "): " + failure->message);
          course.emit("zorvik:update.auto_install_failed", Json{{"actuallyStarted", started},
                                                                {"kind", failure->kind},
                                                                {"message", failure->message},
                                                                {"targetVersion", target}});
        }
      }
    }
    if (!course.wait(course.cycle)) return;
  }
}

AutoUpdateCourse program_auto_update_course(std::function<void(std::string_view, const Json&)> emit) {
  AutoUpdateCourse course;
  // The callback returns nothing, so the sink reports success for every event it passes on.
  foundation::EventSink sink = [emit](std::string_view event, const Json& payload) -> Result<void> {
    emit(event, payload);
    return {};
  };
  course.check = [sink] { return check_for_update(sink); };
  course.install = [sink]() -> std::optional<UpdateFailure> { return install_update(sink); };
  // Moved only now: the sink above already holds its own copy, which check and install share by
  // copying the sink.
  course.emit = std::move(emit);
  course.log = [](const std::string& line) { diagnostic_line("updater", line); };
  // Blocks the calling thread and always answers true, so with this course run_startup_auto_update
  // does not return and needs a thread of its own.
  course.wait = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return true;
  };
  course.now_epoch_secs = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of a huge number from casting a negative one.
    return since.count() < 0
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  };
  // Only the exact text "1" turns automatic installation off.
  course.auto_install_disabled = [] { return foundation::auto_install_disabled_setting() == "1"; };
  course.current_version = current_app_version();
#ifdef ZORVIK_TEST_SEAMS
  // Shortens the first wait and the grace together; the hourly cycle keeps its length.
  if (const auto wait = auto_update_test_wait()) course.first_wait = course.grace = *wait;
#endif
  return course;
}

}  // namespace zorvik::setup
