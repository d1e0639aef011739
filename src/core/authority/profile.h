// The owner's profile, `profile.json` in the data folder: its record and file form, the reader
// that never fails and the one writer. Used by the profile commands, start-up and the consent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::authority {

inline constexpr std::string_view kDefaultAgentName = "Quillmere";

struct UserProfile {
  std::string name;
  std::string pronouns;
  bool operator==(const UserProfile&) const = default;
};

struct AgentProfile {
  std::string name;
  std::string style;
  bool operator==(const AgentProfile&) const = default;
};

struct Profile {
  std::uint32_t version = 1;
  UserProfile user;
  AgentProfile agent;
  std::optional<bool> fullControlGranted;
  std::optional<std::string> fullControlGrantedAt;  // the last consent change, RFC 3339 with milliseconds
  std::optional<std::string> savedAt;               // the last save, the same form
  bool operator==(const Profile&) const = default;
};

// Version 1, empty user, agent "Quillmere", no consent and no save time. Never written by itself.
Profile default_profile();

// The file form: user, agent, savedAt, fullControlGranted, fullControlGrantedAt, version;
// absent values as null.
OrderedJson profile_to_json(const Profile& profile);
// The same keys in the same order, compact.
std::string serialize_profile(const Profile& profile);
// The reading rules: "user", "agent" (each with "name") and "version" required, a missing
// "pronouns" or "style" empty, the optional fields missing or null, unknown keys ignored, a
// key given twice refused. Failures are "parse" errors naming what is wrong.
Result<Profile> read_profile(std::string_view text);

// `profile.json` in the data folder; "io" "neither HOME nor USERPROFILE is set" without a home.
Result<std::filesystem::path> profile_path();
// A profile is a few hundred bytes; a longer file is not one this system wrote.
inline constexpr std::size_t kProfileByteBound = 65536;
// The whole file as UTF-8 text, read as a private file: never through a link, owned by this user,
// granting nobody else anything, at most `kProfileByteBound` bytes. Errors: "not_found" when
// there is none, "profile_untrusted" when it is not such a file, else "io", each saying why.
inline constexpr std::string_view kProfileUntrusted = "profile_untrusted";
Result<std::string> read_profile_text(const std::filesystem::path& path);
// The same, but a missing profile and one that is not a private file both read as none: the
// latter with a line on standard error, so that nothing in it, the consent least of all, is
// taken from a file another user could have placed or changed.
Result<std::optional<std::string>> read_stored_profile_text(const std::filesystem::path& path);

// The stored profile, the default one when there is none or it does not read. A legacy
// assistant name is replaced and written back (a failed write is only logged).
Profile load_profile();

// Writes the whole profile through an owner-only temporary file renamed over `profile.json`,
// so that the file is at every moment either the old or the new profile, complete. While the
// old one is replaced it is also kept as `profile.json.backup`, which a finished write removes
// (a leftover from an interrupted write is removed first). Errors have the code "io".
Result<void> write_profile_file(const Profile& profile);

// Replaces a stored legacy assistant name ("Zorvik", "zorvik" or "ZORVIK", white space around
// it ignored) with "Quillmere"; true when it did.
bool apply_legacy_agent_rename(Profile& profile);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// The points between the steps of `write_profile_file`, where a test may stop the process.
enum class ProfileWriteStep { backup_made, published, backup_removed };
void set_profile_write_observer(std::function<void(ProfileWriteStep)> observer);
}  // namespace test_seams
#endif

}  // namespace zorvik::authority
