#include "core/updates/installation.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/version.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/state_file.h"
#include "core/web/pinned_exchange.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"
#include "platform/path_entries.h"
#include "platform/process_image.h"
#include "platform/system.h"

namespace zorvik::updates {

namespace fs = std::filesystem;

namespace {

#ifdef ZORVIK_TEST_SEAMS
// Volatile, so that every read takes the bytes the file holds: a test may have written a version
// into a copy of the program. The mark is the array's own initial text and appears nowhere else.
volatile char g_version_slot[test_seams::kVersionSlotBytes] = "zorvik-test-version-slot:";
static_assert(sizeof("zorvik-test-version-slot:") - 1 == test_seams::kVersionSlotMark.size());
// The mark's length as a constant of this file: reading it off the header's constant at run time
// would emit that constant's text too (an unoptimised build does), and under the address sanitizer
// the zero bytes of its red zone after it would read as a second, empty slot.
constexpr std::size_t kVersionSlotStart = sizeof("zorvik-test-version-slot:") - 1;

std::mutex g_seam_mutex;
fs::path g_executable_folder;
std::vector<test_seams::RecordedRelaunch> g_relaunches;
#endif

std::mutex g_relaunch_arguments_mutex;
std::optional<std::vector<std::string>> g_relaunch_arguments;

Error install_error(std::string message) { return tool_error_with_message("install_failed", std::move(message)); }

Result<fs::path> running_folder() {
#ifdef ZORVIK_TEST_SEAMS
  {
    std::lock_guard lock(g_seam_mutex);
    if (!g_executable_folder.empty()) return g_executable_folder;
  }
#endif
  auto folder = platform::executable_folder();
  if (!folder) return fail(install_error("cannot name the program's folder: " + folder.error().message()));
  return std::move(*folder);
}

std::string partial_prefix(std::string_view version) { return "." + std::string(version) + ".partial-"; }

bool is_partial_name(std::string_view name) {
  return name.starts_with('.') && name.find(".partial-") != std::string_view::npos;
}

Result<void> remove_folder(const fs::path& folder) {
  std::uint64_t removed = 0;
  return platform::remove_tree(
      folder, [] { return std::optional<Error>(); }, removed);
}

// What an install that ended midway left: its partial folders, and the new `current` link it
// made but never renamed (a temporary name of another process: installs are one at a time).
void remove_leftovers(const fs::path& root) {
  auto entries = platform::list_folder(root);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.kind == platform::EntryKind::directory && is_partial_name(entry.name)) {
      (void)remove_folder(root / entry.name);
    } else if (entry.kind == platform::EntryKind::symlink && entry.name.starts_with(".current.")) {
      const auto writer = foundation::temporary_name_process(entry.name);
      if (writer && *writer != platform::process_id()) (void)foundation::remove_durably(root / entry.name);
    }
  }
}

Result<void> make_executable(const fs::path& file) {
  auto handle = platform::open_for_metadata_change(file);
  if (!handle) return fail(install_error("open " + file.string() + ": " + handle.error().message()));
  if (auto changed = platform::make_owner_only(*handle, 0755); !changed)
    return fail(install_error("make " + file.string() + " executable: " + changed.error().message()));
  return {};
}

Result<void> download_one(const fs::path& folder, const ReleaseFile& file, std::stop_token stop) {
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  web::OutboundBounds bounds;
  bounds.time_limit = std::chrono::minutes(10);
  bounds.max_response_body = file.size;
  bounds.max_header_bytes = 16 * 1024;
  bounds.max_response_headers = 64;
  bounds.max_request_headers = 8;
  bounds.max_redirects = 0;
  auto response = web::outbound_with_total_deadline(web::outbound_body_raw(file.url), bounds, lease, std::move(stop));
  if (!response) {
    // A body longer than the signed size is cut by the road's bound: that is a mismatch too.
    if (response.error().code == web::kResponseTooLarge)
      return fail(install_error("downloaded " + file.name + " failed to verify against the signed manifest"));
    return fail(install_error("download of " + file.name + " failed: " + response.error().message));
  }
  if (response->status != 200)
    return fail(install_error("download of " + file.name + " answered HTTP " + std::to_string(response->status)));
  if (response->body.size() != file.size || hex_lower(sha256(response->body)) != file.sha256)
    return fail(install_error("downloaded " + file.name + " failed to verify against the signed manifest"));
  const fs::path target = folder / file.name;
  if (auto written = foundation::write(
          target, response->body, {.publish = foundation::Publish::create_new, .mode = foundation::FileMode::usual});
      !written)
    return fail(install_error("write " + target.string() + ": " + written.error().message));
  return make_executable(target);
}

}  // namespace

Result<InstallLayout> installation_layout() {
  const fs::path folder = ZORVIK_TRY(running_folder());
  const auto refused = [&] {
    return fail(
        tool_error_with_message(kNotUpdatable, "this copy runs from " + folder.string() +
                                                   ", which is not an updatable installation; install releases with "
                                                   "scripts/install-user.sh, or update it the way it was installed"));
  };
  const fs::path root = folder.parent_path();
  const auto link = platform::read_symbolic_link(root / "current");
  if (!link) return refused();
  const fs::path pointed = link->is_absolute() ? *link : root / *link;
  std::error_code error;
  if (!fs::equivalent(pointed, folder, error) || error) return refused();
  for (std::string_view program : kReleasePrograms)
    if (!fs::is_regular_file(folder / program, error)) return refused();
  return InstallLayout{root, folder};
}

Result<fs::path> download_release(const InstallLayout& layout, const ReleaseManifest& release, std::stop_token stop) {
  remove_leftovers(layout.root);
  const fs::path partial = layout.root / (partial_prefix(release.version) + random_hex(8));
  if (auto made = platform::make_directory(partial); !made)
    return fail(install_error("create " + partial.string() + ": " + made.error().message()));
  for (const ReleaseFile& file : release.files) {
    if (auto done = download_one(partial, file, stop); !done) {
      (void)remove_folder(partial);
      return fail(std::move(done.error()));
    }
  }
  return partial;
}

Result<void> publish_release(const InstallLayout& layout, const ReleaseManifest& release, const fs::path& partial) {
  const fs::path destination = layout.root / release.version;
  std::error_code error;
  if (fs::equivalent(destination, layout.running, error)) {
    (void)remove_folder(partial);
    return fail(install_error("version " + release.version + " is the one running"));
  }
  // A folder of that name that `current` does not name is what an earlier install left before
  // its link moved: never run, so it goes.
  if (platform::describe_path(destination, /*follow=*/false)) {
    if (auto removed = remove_folder(destination); !removed) {
      (void)remove_folder(partial);
      return fail(install_error("remove the earlier " + destination.string() + ": " + removed.error().message));
    }
  }
  if (auto moved = foundation::archive_aside(partial, destination); !moved) {
    (void)remove_folder(partial);
    return fail(install_error("move the release into " + destination.string() + ": " + moved.error().message));
  }
  if (auto linked = foundation::publish_link(layout.root / "current", fs::path(release.version)); !linked)
    return fail(install_error("point current at " + release.version + ": " + linked.error().message));
  // The version left behind stays, so that the owner can go back to it; older ones go.
  if (auto entries = platform::list_folder(layout.root)) {
    for (const auto& entry : *entries) {
      if (entry.kind != platform::EntryKind::directory || entry.name.starts_with('.')) continue;
      if (entry.name == release.version || entry.name == layout.running.filename().string()) continue;
      if (!parse_semantic_version(entry.name)) continue;
      (void)remove_folder(layout.root / entry.name);
    }
  }
  return {};
}

std::string running_version() {
#ifdef ZORVIK_TEST_SEAMS
  std::string raised;
  for (std::size_t i = kVersionSlotStart; i < test_seams::kVersionSlotBytes && g_version_slot[i] != 0; ++i)
    raised.push_back(g_version_slot[i]);
  if (!raised.empty()) return raised;
#endif
  return std::string(kAppVersion);
}

Error relaunch(const InstallLayout& layout) {
  const fs::path program = layout.root / "current" / "zorvik-studio";
  std::vector<std::string> arguments;
  {
    std::lock_guard lock(g_relaunch_arguments_mutex);
    if (g_relaunch_arguments) arguments = *g_relaunch_arguments;
  }
  if (arguments.empty()) {
    auto args = platform::process_arguments();
    if (args) arguments = std::move(*args);
  }
  if (arguments.empty()) arguments.push_back(program.string());
#ifdef ZORVIK_TEST_SEAMS
  {
    std::lock_guard lock(g_seam_mutex);
    if (!g_executable_folder.empty()) {
      g_relaunches.push_back({program, arguments});
      return tool_error_new(test_seams::kRelaunchRecorded, "the relaunch was recorded");
    }
  }
#endif
  // As a restart does: a descriptor a library opened without close-on-exec would otherwise stay
  // open in the new version, and the variables this process set for itself would pass for the
  // owner's.
  const auto failed = platform::replace_process(program, arguments, platform::child_environment());
  return install_error("relaunch " + program.string() + ": " + failed.message());
}

void set_relaunch_arguments(std::vector<std::string> args) {
  std::lock_guard lock(g_relaunch_arguments_mutex);
  g_relaunch_arguments = std::move(args);
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_executable_folder(fs::path folder) {
  std::lock_guard lock(g_seam_mutex);
  g_executable_folder = std::move(folder);
}
std::vector<RecordedRelaunch> recorded_relaunches() {
  std::lock_guard lock(g_seam_mutex);
  return g_relaunches;
}
void clear_recorded_relaunches() {
  std::lock_guard lock(g_seam_mutex);
  g_relaunches.clear();
}
}  // namespace test_seams
#endif

}  // namespace zorvik::updates
