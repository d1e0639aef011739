/*
 * Reads, writes and seals a small record file that must lie below the home folder. Both reading
 * and writing first walk the path from the home folder down and refuse symbolic links on the way.
 * A write goes through the state file writer, which keeps the old record under a backup name until
 * the new one is published. The seal is an HMAC-SHA256 over the record's canonical JSON, keyed
 * with a random key that the first use creates in the rotation state folder. Sealing and verifying
 * never touch the record file: the caller puts the seal into the record and writes the bytes
 * itself.
 */
#include "core/foundation/rotation_state.h"

#include <array>
#include <vector>

#include "base/canonical_json.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::foundation {

namespace fs = std::filesystem;

namespace {

// Both the length drawn for a new key and the only length accepted from a stored one.
constexpr std::size_t kIntegrityKeyBytes = 32;

#ifdef ZORVIK_TEST_SEAMS
std::function<void(RotationCrashPoint)>& rotation_crash_observer() {
  static std::function<void(RotationCrashPoint)> observer;
  return observer;
}
// Takes a bare enumerator name; with no observer set, a test build runs straight through.
#define ROTATION_CRASH_POINT(point) \
  if (rotation_crash_observer()) rotation_crash_observer()(RotationCrashPoint::point)
#else
// Still a complete statement, so a use as the body of an if compiles the same way in both builds.
#define ROTATION_CRASH_POINT(point) ((void)0)
#endif

// One answer for a wrong file kind, an oversized file and a key file that is not private.
Error rotation_untrusted_file() {
  return tool_error_new("rotation_state_untrusted", "rotation state must be a bounded regular non-link file");
}

Error rotation_home_unset() { return tool_error_new("rotation_state_unavailable", "HOME is unset"); }

Error rotation_no_parent() { return tool_error_new("rotation_state_path_invalid", "rotation state has no parent"); }

// The path's components without a trailing empty one (what "a/b/" leaves).
std::vector<fs::path> rotation_path_components(const fs::path& path) {
  // Normalised first, so that "a/./b" and "a/x/../b" both give "a", "b" and can be compared name
  // by name.
  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_normal())
    if (!part.empty()) parts.push_back(part);
  return parts;
}

bool rotation_entry_missing(std::error_code error) {
  // "Not a directory" counts as missing too: it is the answer when a plain file stands where a
  // folder of the path should be.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// The wording of each step of a state file write that failed.
Error rotation_write_error(const Error& failed) {
  const std::string_view code = failed.code;
  if (code == kCreateFailed) return tool_error_with_message("rotation_state_acl_failed", failed.message);
  // Any code not named here is worded as a publishing failure, so a new step of the writer needs
  // its own case.
  const std::string_view context = code == kWriteFailed    ? "persist rotation state"
                                   : code == kRemoveFailed ? "remove stale rotation state backup"
                                   : code == kBackupFailed ? "backup rotation state"
                                                           : "publish rotation state";
  return tool_error_with_message("rotation_io_failed", std::string(context) + ": " + failed.message);
}

#ifdef ZORVIK_TEST_SEAMS
// The numbered crash points of a rotation state write, told by the state file's steps.
std::function<void(test_seams::Step)> rotation_points_of_steps() {
  return [backed_up = false](test_seams::Step step) mutable {
    using test_seams::Step;
    if (step == Step::temporary_created) ROTATION_CRASH_POINT(pending_created);
    if (step == Step::piece_written) ROTATION_CRASH_POINT(pending_written);
    if (step == Step::temporary_synced) {
      ROTATION_CRASH_POINT(pending_synced);
      ROTATION_CRASH_POINT(pending_committed);
    }
    if (step == Step::backup_cleared) ROTATION_CRASH_POINT(stale_backup_removed);
    if (step == Step::backed_up) backed_up = true;
    // A folder sync marks the backup point only when a backup came before it. Clearing the flag
    // makes the point fire once for that backup.
    if (step == Step::folder_synced && backed_up) {
      backed_up = false;
      ROTATION_CRASH_POINT(target_backed_up);
    }
  };
}
#endif

Result<void> publish_rotation_state(const fs::path& path, std::string_view bytes) {
  if (bytes.size() > kRotationStateMaxBytes)
    return fail(tool_error_new("rotation_state_too_large", "rotation state exceeded its bounded size"));
  if (!path.has_parent_path() || !path.has_filename()) return fail(rotation_no_parent());
  // Checked before any folder is created, so a path outside the home folder or through a link
  // leaves nothing behind on disk.
  ZORVIK_TRY(check_rotation_state_path(path));
  const fs::path parent = path.parent_path();
  if (auto made = platform::create_private_directories(parent); !made)
    return fail(rotation_io_error("create rotation state directory", made.error()));
  if (auto folder = platform::open_directory(parent); !folder)
    return fail(rotation_io_error("create rotation state directory", folder.error()));
  // A failed lookup is let through, since a first write has no target yet. A link at the target's
  // name is described as itself and refused.
  if (auto target = platform::describe_path(path, /*follow=*/false);
      target && target->kind != platform::DescriptorFacts::Kind::regular)
    return fail(rotation_untrusted_file());

  // The state files' temporary name, so that a start removes what a killed writer left; the old
  // record waits under its backup name, where the readers look when the record itself is gone.
  const fs::path backup = rotation_backup_path(path);
  const auto publish = [&] { return write(path, bytes, {.publish = Publish::with_backup, .backup = backup}); };
#ifdef ZORVIK_TEST_SEAMS
  auto written = test_seams::observe_steps(rotation_points_of_steps(), publish);
#else
  auto written = publish();
#endif
  if (!written) return fail(rotation_write_error(written.error()));
  ROTATION_CRASH_POINT(published);
  // Removed only after the write succeeded, because until then the backup may be the only whole
  // copy of the old record. An error from here means the backup could not be removed, not that the
  // new record is missing.
  if (auto removed = remove_durably(backup); !removed)
    return fail(
        tool_error_with_message("rotation_io_failed", "remove rotation state backup: " + removed.error().message));
  ROTATION_CRASH_POINT(backup_removed);
  return {};
}

int rotation_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The canonical bytes of the record with its seal member emptied; `failure` when the writer
// refuses the tree.
Result<std::string> rotation_canonical_form(Json& record, const Error& failure) {
  // The seal cannot cover itself. Sealing and verifying both blank the member, so a record gives
  // the same bytes before and after its seal is filled in.
  record[std::string(kRotationSealMember)] = "";
  auto canonical = canonical_json(record);
  if (!canonical) return fail(failure);
  return canonical;
}

Error rotation_state_shape() { return tool_error_new("rotation_integrity_failed", "state shape"); }

}  // namespace

Result<fs::path> rotation_state_dir() {
  const auto data = data_dir();
  if (!data) return fail(rotation_home_unset());
  // Only computed here; the folder is created when a record is published or a new key is made.
  return *data / kRotationStateFolder;
}

fs::path rotation_backup_path(const fs::path& path) {
  const std::string name = path.filename().string();
  // The last extension is replaced: "state.json" and plain "state" both give "state.json.backup",
  // and "a.b.json" gives "a.b.json.backup". Two records in one folder must therefore differ in
  // more than their extension.
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
  return path.parent_path() / (stem + "json.backup");
}

namespace {

// The checks of `check_rotation_state_path`; answers the error of the first folder on the way
// down that is missing (nothing below a missing folder exists, so the walk stops there), or
// none when every folder down to the parent exists.
Result<std::optional<std::error_code>> check_rotation_state_ancestors(const fs::path& path) {
  if (!path.has_parent_path() || !path.has_filename()) return fail(rotation_no_parent());
  // The comparison is on names alone, so the path must be spelled from home_dir(), as
  // rotation_state_dir() does. A spelling through a link above the home folder would not match its
  // real path.
  const auto home = home_dir();
  if (!home) return fail(rotation_home_unset());
  const auto home_parts = rotation_path_components(*home);
  const auto parent_parts = rotation_path_components(path.parent_path());
  bool inside = parent_parts.size() >= home_parts.size();
  // Whole names are compared, not a text prefix: with the home folder "/home/ann", the parent
  // "/home/ann2" fails at the third component.
  for (std::size_t i = 0; inside && i < home_parts.size(); ++i) inside = parent_parts[i] == home_parts[i];
  for (std::size_t i = home_parts.size(); inside && i < parent_parts.size(); ++i)
    inside = parent_parts[i] != ".." && parent_parts[i] != ".";
  if (!inside)
    return fail(tool_error_new("rotation_state_path_invalid", "rotation state is outside the trusted home state root"));

  fs::path folder = home->lexically_normal();
  // The first round tests the home folder itself; links above it are not looked at. With three
  // home components and five in the parent, depth 3 tests the home folder, and depths 4 and 5
  // append components 3 and 4, counted from 0.
  for (std::size_t depth = home_parts.size(); depth <= parent_parts.size(); ++depth) {
    if (depth > home_parts.size()) folder /= parent_parts[depth - 1];
    // Without following, or a link would be described as its target and the test below would never
    // see it.
    auto facts = platform::describe_path(folder, /*follow=*/false);
    if (!facts) {
      if (rotation_entry_missing(facts.error())) return std::optional<std::error_code>(facts.error());
      return fail(rotation_io_error("inspect rotation state ancestor", facts.error()));
    }
    // Linux has one kind of link to stand in for every name-surrogate reparse point.
    if (facts->kind == platform::DescriptorFacts::Kind::symlink)
      return fail(tool_error_new("rotation_state_untrusted", "rotation state path must not traverse a symbolic link"));
  }
  return std::optional<std::error_code>();
}

}  // namespace

Result<void> check_rotation_state_path(const fs::path& path) {
  // Which folder is missing is dropped here: a path whose folders do not exist yet passes, and the
  // writers create them afterwards.
  ZORVIK_TRY(check_rotation_state_ancestors(path));
  return {};
}

Result<std::optional<std::string>> read_rotation_state_file(const fs::path& path) {
  // None means there is no record at this path. The backup is not tried here, so a caller that
  // wants it must read rotation_backup_path() itself.
  auto read = ZORVIK_TRY(read_rotation_state_entry(path));
  return std::move(read.bytes);
}

Result<RotationStateRead> read_rotation_state_entry(const fs::path& path) {
  const auto missing = ZORVIK_TRY(check_rotation_state_ancestors(path));
  // A missing folder on the way answers for the file: looking it up would fail the same way.
  auto facts = missing ? std::expected<platform::DescriptorFacts, std::error_code>(std::unexpected(*missing))
                       : platform::describe_path(path, /*follow=*/false);
  if (!facts) {
    // Only a missing entry reads as "no record". A plain file in place of a folder gives "not a
    // directory", which ends as an error and not as an empty state.
    if (facts.error() == std::errc::no_such_file_or_directory)
      return RotationStateRead{.bytes = std::nullopt, .folder_absent = missing.has_value()};
    return fail(rotation_io_error("inspect rotation state", facts.error()));
  }
  const auto bounded_regular = [](const platform::DescriptorFacts& f) {
    // The limit is inclusive, as in publish_rotation_state, so the largest record that can be
    // written can also be read.
    return f.kind == platform::DescriptorFacts::Kind::regular && f.size <= kRotationStateMaxBytes;
  };
  if (!bounded_regular(*facts)) return fail(rotation_untrusted_file());
  // A link put at this name since the lookup makes the open fail instead of leading to another
  // file.
  auto file = platform::open_existing_nofollow(path, /*write=*/false);
  if (!file) return fail(rotation_io_error("open rotation state", file.error()));
  // What was opened is checked again: the name may have been given to something else meanwhile.
  auto opened = platform::describe(*file);
  if (!opened) return fail(rotation_io_error("inspect rotation state", opened.error()));
  if (!bounded_regular(*opened)) return fail(rotation_untrusted_file());
  // One byte past the limit is asked for, so a file that grew after it was described is refused
  // and not silently cut short.
  auto bytes = platform::read_at_most(*file, kRotationStateMaxBytes + 1);
  if (!bytes) return fail(rotation_io_error("read rotation state", bytes.error()));
  if (bytes->size() > kRotationStateMaxBytes) return fail(rotation_untrusted_file());
  return RotationStateRead{.bytes = std::move(*bytes), .folder_absent = false};
}

Result<void> write_rotation_state_file(const fs::path& path, std::string_view bytes) {
  return publish_rotation_state(path, bytes);
}

Result<SecretString> load_rotation_integrity_key() {
  auto folder = ZORVIK_TRY(rotation_state_dir());
  const fs::path key_path = folder / kRotationIntegrityKeyFile;
  ZORVIK_TRY(check_rotation_state_path(key_path));
  // Twice at most: a concurrent first use may publish its key between our read and our write.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The key is read only as a private file: this user's, granting nobody else anything.
    auto stored = platform::read_private_file(key_path, kRotationStateMaxBytes);
    if (stored) {
      SecretString key(std::move(*stored));
      // A key of the wrong size is an error and is not replaced: a new key would make every record
      // sealed before fail its check.
      if (key.view().size() != kIntegrityKeyBytes)
        return fail(tool_error_new("rotation_integrity_key_invalid", "rotation integrity key has the wrong size"));
      return key;
    }
    if (stored.error().code == platform::kUntrustedCode) return fail(rotation_untrusted_file());
    // Only a missing key leads on to making one. Any other read failure returns, so a key that
    // merely could not be read is not taken for absent.
    if (stored.error().code != error_code::not_found)
      return fail(
          tool_error_with_message("rotation_io_failed", "read rotation integrity key: " + stored.error().message));
    std::array<std::uint8_t, kIntegrityKeyBytes> fresh{};
    random_bytes(fresh);
    SecretString key(std::string(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    // The array would otherwise keep the key's bytes after they have been copied into the
    // SecretString.
    secure_wipe(std::span<std::uint8_t>(fresh));
    if (auto made = platform::create_private_directories(folder); !made)
      return fail(rotation_io_error("create rotation state directory", made.error()));
    // Published only where no key exists, so a concurrent first use never replaces a key that a
    // record may already be sealed with.
    auto written = create_once(key_path, key.view());
    if (written) return key;
    // Losing the race discards our key and goes round again to read the winner's; any other
    // failure ends here.
    if (written.error().code != kExists)
      return fail(
          tool_error_with_message("rotation_io_failed", "persist rotation integrity key: " + written.error().message));
  }
  // Reached when both rounds found no key to read and yet could not create one because the name
  // existed.
  return fail(tool_error_new("rotation_integrity_key_invalid", "rotation integrity key could not be settled"));
}

std::optional<std::string> decode_hex_bytes(std::string_view text) {
  // Empty text passes and gives an empty string, not none; an odd length has a digit without its
  // partner.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = rotation_hex_value(text[i]);
    const int low = rotation_hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte, the high one first: "7F" gives 7 and 15, so 7 * 16 + 15 = 127.
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return out;
}

Error rotation_io_error(std::string_view context, std::error_code error) {
  return tool_error_with_message("rotation_io_failed", std::string(context) + ": " + platform::io_error_text(error));
}

// The record is taken by value because its seal member gets blanked; the caller's copy stays as it
// was. The 32-byte HMAC comes back as 64 hex digits.
Result<std::string> seal_rotation_state(Json record) {
  auto key = ZORVIK_TRY(load_rotation_integrity_key());
  if (!record.is_object()) return fail(rotation_state_shape());
  auto canonical =
      ZORVIK_TRY(rotation_canonical_form(record, tool_error_new("rotation_serialize_failed", "serialize state")));
  return hex_lower(hmac_sha256(key.view(), canonical));
}

Result<void> verify_rotation_state_seal(Json record, std::string_view stored_seal) {
  // Tested before the key is loaded, so a value that is not an object cannot cause a key to be
  // created.
  if (!record.is_object()) return fail(rotation_state_shape());
  // With no key stored, this makes a new one, so a record whose key was lost fails below as
  // tampered, not as lacking a key.
  auto key = ZORVIK_TRY(load_rotation_integrity_key());
  auto canonical =
      ZORVIK_TRY(rotation_canonical_form(record, tool_error_new("rotation_integrity_failed", "serialize state")));
  const auto computed = hmac_sha256(key.view(), canonical);
  // Compared as bytes, not as text, so the case of the stored hex digits does not matter.
  const auto decoded = decode_hex_bytes(stored_seal);
  if (!decoded) return fail(tool_error_new("rotation_state_tampered", "state HMAC is malformed"));
  const std::string_view expected(reinterpret_cast<const char*>(computed.data()), computed.size());
  // The time taken must not tell how many leading bytes of a wrong seal were right.
  if (!constant_time_equal(*decoded, expected))
    return fail(tool_error_new("rotation_state_tampered", "state HMAC verification failed"));
  return {};
}

}  // namespace zorvik::foundation

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::foundation::test_seams {

// The observer stays set for later writes; an empty function switches it off.
void set_rotation_crash_observer(std::function<void(RotationCrashPoint)> observer) {
  rotation_crash_observer() = std::move(observer);
}

}  // namespace zorvik::foundation::test_seams
#endif
