/*
 * Names the managed browser's profile folder and decides whether it may be used. The path is
 * examined twice: first as spelled, while links can still be seen, then as resolved, when
 * containment in the home folder and access are judged. Home is resolved before either, because
 * both compare against it.
 */
#include "core/browser/managed_profile.h"

#include <algorithm>

#include "core/foundation/paths.h"
#include "platform/executable_trust.h"
#include "platform/file_objects.h"

namespace zorvik::browser {

namespace {

Error profile_error(std::string message) { return tool_error_with_message("launch_failed", std::move(message)); }

Error no_home() { return profile_error("no HOME / USERPROFILE"); }

// Whether `path` lies in `folder` (or is it), compared component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator of the folder
    // Whole components are compared, so /home/u2/p is not within /home/u. A path that runs out
    // before the folder does is outside too.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Walks from the profile up through its parents. Home is matched by spelling, so a profile written
// through another route to it is checked all the way to the root.
Result<void> check_ancestors(const std::filesystem::path& profile, const std::filesystem::path& home) {
  for (auto path = profile;; path = path.parent_path()) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error)
      return fail(profile_error("inspect managed browser profile ancestor " + path.string() + ": " + error.message()));
    if (status.type() == std::filesystem::file_type::symlink)
      return fail(profile_error("managed browser profile must not contain symlink ancestors"));
    if (path == home || path == path.root_path() || !path.has_parent_path()) return {};
  }
}

Result<void> check_access(const std::filesystem::path& profile) {
  const std::string broad = "managed browser profile DACL grants access to a broad principal";
  const std::string unverified = "managed browser profile DACL could not be verified";
  // Mode, owner and ACL are read through this one handle, so they describe the same folder even if
  // the path is swapped meanwhile.
  auto handle = platform::open_for_reading_nofollow(profile);
  if (!handle) return fail(profile_error(unverified));
  auto facts = platform::stat_descriptor(*handle);
  if (!facts) return fail(profile_error(unverified));
  // Any group or other bit refuses: 0700 & 077 is 0, while 0750 & 077 leaves 050.
  if ((facts->permission_bits & 077) != 0) return fail(profile_error(broad));
  auto entries = platform::named_acl_entries(*handle);
  if (!entries) return fail(profile_error(unverified));
  const auto me = platform::effective_user();
  if (std::any_of(entries->begin(), entries->end(),
                  [me](const platform::NamedAclEntry& e) { return e.group || e.id != me; }))
    return fail(profile_error(broad));
  if (facts->owner != me) return fail(profile_error("managed browser profile is not owned by the current user"));
  return {};
}

}  // namespace

Result<std::filesystem::path> managed_profile_dir() {
  auto data = foundation::data_dir();
  if (!data) return fail(no_home());
  return *data / "browser-automation" / "profile";
}

Result<void> verify_managed_browser_profile(const std::filesystem::path& profile) {
  const auto home = foundation::home_dir();
  if (!home) return fail(no_home());
  std::error_code error;
  const auto canonical_home = std::filesystem::canonical(*home, error);
  if (error) return fail(profile_error("canonicalize home: " + error.message()));
  // Must come before the profile is resolved: canonical replaces links by their targets, so none
  // would be left to find.
  ZORVIK_TRY(check_ancestors(profile, canonical_home));
  const auto canonical_profile = std::filesystem::canonical(profile, error);
  if (error) return fail(profile_error("canonicalize managed browser profile: " + error.message()));
  if (!within(canonical_profile, canonical_home))
    return fail(profile_error("managed browser profile escaped the host home"));
  return check_access(canonical_profile);
}

}  // namespace zorvik::browser
