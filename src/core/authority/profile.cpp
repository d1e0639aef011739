/*
 * Keeps the owner's profile in one JSON file. A load goes from the path to the file's text, then
 * through the strict JSON reader into a record, and a failure at any of these stages ends in the
 * default profile. A save runs the other way: the record becomes indented JSON, the stored file
 * gets a second name as backup, the new text replaces it and the backup goes. A load can itself
 * save, when it finds a legacy assistant name. The steps of a save depend on their order and
 * cannot be swapped.
 */
#include "core/authority/profile.h"

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::authority {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProfileFile = "profile.json";
constexpr std::string_view kBackupFile = "profile.json.backup";

#ifdef ZORVIK_TEST_SEAMS
std::function<void(test_seams::ProfileWriteStep)>& write_observer() {
  static std::function<void(test_seams::ProfileWriteStep)> observer;
  return observer;
}
// `step` is the bare enumerator name; the macro adds the enumeration's scope. An unset observer is
// skipped.
#define PROFILE_WRITE_STEP(step) \
  if (write_observer()) write_observer()(test_seams::ProfileWriteStep::step)
#else
#define PROFILE_WRITE_STEP(step) ((void)0)
#endif

// A text member that may be missing (then empty) but not null or of another type.
Result<std::string> text_or_empty(const Json& object, std::string_view key) {
  if (!object.contains(key)) return std::string();
  return json_field::string(object, key);
}

// The object under `key` with its required "name" and its optional text `other`.
Result<std::pair<std::string, std::string>> named_record(const Json& root, std::string_view key,
                                                         std::string_view other) {
  auto value = ZORVIK_TRY(json_field::require(root, key));
  ZORVIK_TRY(json_field::is_object(*value, "field `" + std::string(key) + "`"));
  auto name = ZORVIK_TRY(json_field::string(*value, "name"));
  auto text = ZORVIK_TRY(text_or_empty(*value, other));
  return std::pair{std::move(name), std::move(text)};
}

}  // namespace

Result<std::string> read_profile_text(const fs::path& path) {
  auto bytes = platform::read_private_file(path, kProfileByteBound);
  if (!bytes) {
    if (bytes.error().code == error_code::not_found)
      return fail(tool_error_new(error_code::not_found, bytes.error().message));
    if (bytes.error().code == platform::kUntrustedCode)
      return fail(tool_error_new(kProfileUntrusted, bytes.error().message));
    return fail(tool_error_io_text(bytes.error().message));
  }
  // Checked before the text leaves this function, so that the JSON reader and the messages built
  // from it work on valid UTF-8.
  if (!unicode::is_valid_utf8(*bytes)) return fail(tool_error_io_text("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_stored_profile_text(const fs::path& path) {
  auto text = read_profile_text(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code == error_code::not_found) return std::optional<std::string>();
  if (text.error().code == kProfileUntrusted) {
    diagnostic_line("profile", path.string() + " is read as absent: " + text.error().message);
    return std::optional<std::string>();
  }
  // What is left, such as a read error or invalid UTF-8, stays an error, so that a caller can tell
  // a profile it could not read from one that is not there.
  return fail(text.error());
}

Profile default_profile() {
  Profile profile;
  profile.agent.name = std::string(kDefaultAgentName);
  return profile;
}

OrderedJson profile_to_json(const Profile& profile) {
  OrderedJson user = OrderedJson::object();
  user["name"] = profile.user.name;
  user["pronouns"] = profile.user.pronouns;
  OrderedJson agent = OrderedJson::object();
  agent["name"] = profile.agent.name;
  agent["style"] = profile.agent.style;
  OrderedJson out = OrderedJson::object();
  out["user"] = std::move(user);
  out["agent"] = std::move(agent);
  out["savedAt"] = json_or_null(profile.savedAt);
  out["fullControlGranted"] = json_or_null(profile.fullControlGranted);
  out["fullControlGrantedAt"] = json_or_null(profile.fullControlGrantedAt);
  out["version"] = profile.version;
  return out;
}

std::string serialize_profile(const Profile& profile) { return json_text(profile_to_json(profile)); }

Result<Profile> read_profile(std::string_view text) {
  auto parsed = ZORVIK_TRY(parse_json_strict(text));
  ZORVIK_TRY(json_field::is_object(parsed, "profile"));
  const Json& root = parsed;
  Profile profile;

  // The members are read one after the other and the first bad one ends the reading, so a file
  // with several mistakes is reported by the earliest in this order.
  auto user = ZORVIK_TRY(named_record(root, "user", "pronouns"));
  profile.user = {std::move(user.first), std::move(user.second)};
  auto agent = ZORVIK_TRY(named_record(root, "agent", "style"));
  profile.agent = {std::move(agent.first), std::move(agent.second)};

  auto version = ZORVIK_TRY(json_field::u64(root, "version"));
  // The number is read as 64 bits and bounded before the cast, which would otherwise wrap:
  // 4294967296 would be stored as version 0.
  if (version > std::numeric_limits<std::uint32_t>::max())
    return fail(tool_error_parse("invalid value for field `version`: " + std::to_string(version) + " is out of range"));
  profile.version = static_cast<std::uint32_t>(version);

  profile.savedAt = ZORVIK_TRY(json_field::optional_string(root, "savedAt"));
  auto granted = ZORVIK_TRY(json_field::optional_boolean(root, "fullControlGranted", json_field::kWithoutFound));
  profile.fullControlGranted = granted;
  profile.fullControlGrantedAt = ZORVIK_TRY(json_field::optional_string(root, "fullControlGrantedAt"));
  return profile;
}

Result<fs::path> profile_path() {
  auto folder = foundation::data_dir();
  if (!folder) return fail(tool_error_io_text("neither HOME nor USERPROFILE is set"));
  return *folder / kProfileFile;
}

// The trimmed name is compared with three exact spellings: " ZORVIK " is replaced, while "zOrvik"
// or "Zorvik 2" stays as the owner chose it.
bool apply_legacy_agent_rename(Profile& profile) {
  const std::string_view name = unicode::trim_white_space(profile.agent.name);
  if (name != "Zorvik" && name != "zorvik" && name != "ZORVIK") return false;
  profile.agent.name = std::string(kDefaultAgentName);
  return true;
}

Profile load_profile() {
  auto path = profile_path();
  if (!path) return default_profile();
  auto text = read_stored_profile_text(*path);
  // The first test catches a failed read, the second a successful read that found no profile.
  if (!text || !*text) return default_profile();
  auto profile = read_profile(**text);
  if (!profile) return default_profile();
  // The record in memory is already renamed when the write is tried, so the caller gets the new
  // name even if the write fails. A later load that still finds the old name in the file tries
  // again.
  if (apply_legacy_agent_rename(*profile)) {
    if (auto written = write_profile_file(*profile); !written)
      diagnostic_line("profile", "sync silent-rebrand write failed (non-fatal): " + written.error().message + " (" +
                                     written.error().code + ")");
  }
  return std::move(*profile);
}

Result<void> write_profile_file(const Profile& profile) {
  auto path = ZORVIK_TRY(profile_path());
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail(tool_error_io_text("profile path has no parent"));
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(tool_error_io_text("create_dir " + folder.string() + ": " + platform::io_error_text(made.error())));

  // The text is complete before the folder's files are touched, so the steps below only move
  // finished bytes.
  const std::string bytes = json_text(profile_to_json(profile), JsonStyle::pretty);

  const fs::path backup = folder / kBackupFile;
  // A hard link cannot be made over an existing name, so a leftover backup has to go first. Its
  // absence is the normal case and no error.
  if (auto stale = platform::remove_file(backup); !stale && stale.error() != std::errc::no_such_file_or_directory)
    return fail(tool_error_io_text("remove stale profile backup: " + platform::io_error_text(stale.error())));
  // The previous profile stays complete under its own name until the new one replaces it; the
  // backup is a second name for it, not a move.
  if (auto current = platform::describe_path(path, false);
      current || current.error() != std::errc::no_such_file_or_directory) {
    // Reached also when the look at the path failed for another reason than absence; the link is
    // then tried, and if it fails the write stops before anything is replaced. On a first save
    // there is no profile and so no backup.
    std::error_code linked;
    fs::create_hard_link(path, backup, linked);
    if (linked) return fail(tool_error_io_text("backup profile: " + platform::io_error_text(linked)));
  }
  PROFILE_WRITE_STEP(backup_made);

  // A failure here returns with the backup still in place; the next save removes it.
  if (auto written = foundation::replace(path, bytes); !written) {
    const std::string_view code = written.error().code;
    const std::string_view step = code == foundation::kCreateFailed  ? "create protected profile temp: "
                                  : code == foundation::kWriteFailed ? "persist profile temp: "
                                                                     : "publish profile: ";
    return fail(tool_error_io_text(std::string(step) + written.error().message));
  }
  PROFILE_WRITE_STEP(published);

  // An error from here on comes after the new profile was published, so a caller must not take it
  // to mean that the old one is still stored.
  if (auto removed = platform::remove_file(backup); !removed && removed.error() != std::errc::no_such_file_or_directory)
    return fail(tool_error_io_text("remove profile backup: " + platform::io_error_text(removed.error())));
  PROFILE_WRITE_STEP(backup_removed);
  return {};
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_profile_write_observer(std::function<void(ProfileWriteStep)> observer) {
  write_observer() = std::move(observer);
}
}  // namespace test_seams
#endif

}  // namespace zorvik::authority
