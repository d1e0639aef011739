// The versioned installation layout and the install of a verified release into it: ROOT/VERSION/
// holds the two programs of one version and ROOT/current is a symbolic link to the version that
// runs. A release is downloaded into a new owner-only ROOT/.VERSION.partial-RANDOM/, each file
// checked against the signed manifest's size and digest before it is written, and only verified
// files are made executable; the folder then takes its version's name and `current` moves in
// one rename. A failure or a crash at any step leaves `current` and the running version as they
// were; the previous version stays after a swap, older ones go.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/updates/release.h"

namespace zorvik::updates {

struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path running;  // ROOT/VERSION this process runs from
};

// The code of a copy that is no updatable installation.
inline constexpr std::string_view kNotUpdatable = "not_updatable";

// Errors (`kNotUpdatable`): "this copy runs from FOLDER, which is not an updatable installation;
// install releases with scripts/install-user.sh, or update it the way it was installed".
Result<InstallLayout> installation_layout();

// Removes what an earlier install that ended midway left (the partial folders), then downloads
// and verifies every file of `release` into a new partial folder, whose path it answers. A file
// that does not match gives "downloaded NAME failed to verify against the signed manifest" and
// the folder goes.
Result<std::filesystem::path> download_release(const InstallLayout& layout, const ReleaseManifest& release,
                                               std::stop_token stop = {});

// The downloaded folder becomes ROOT/VERSION and `current` points at it; versions other than
// this one and the one running are removed.
Result<void> publish_release(const InstallLayout& layout, const ReleaseManifest& release,
                             const std::filesystem::path& partial);

// The version this program runs as, by which the updater judges a release newer: the project
// version it was built with.
std::string running_version();

// Runs ROOT/current/zorvik-studio in place of this process with its original arguments (or those
// set below) in the environment children get, only the standard streams open; answers only when
// that fails.
Error relaunch(const InstallLayout& layout);
// The arguments a relaunch passes on in place of this process's own, args[0] included: the
// desktop start gives its own less the deep links it routed already, which the new version would
// otherwise route again (a "send" would run its turn twice).
void set_relaunch_arguments(std::vector<std::string> args);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// The folder the program is taken to run from, in place of its executable's; empty: the real one.
void set_executable_folder(std::filesystem::path folder);
struct RecordedRelaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};
// Relaunches are recorded here instead of performed; `relaunch` then answers "relaunch_recorded".
std::vector<RecordedRelaunch> recorded_relaunches();
void clear_recorded_relaunches();
inline constexpr std::string_view kRelaunchRecorded = "relaunch_recorded";
// The testing programs carry a slot of kVersionSlotBytes bytes: this mark, then NUL bytes. A
// test that writes a version after the mark (NUL-ended) into a copy of the programs has a second
// build whose `running_version` is that version, without building the tree again.
inline constexpr std::string_view kVersionSlotMark = "zorvik-test-version-slot:";
inline constexpr std::size_t kVersionSlotBytes = 64;
}  // namespace test_seams
#endif

}  // namespace zorvik::updates
