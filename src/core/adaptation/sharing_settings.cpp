/*
 * Keeps the sharing settings and the random source id as two JSON files in the "skills" folder
 * under the data directory. Changes to the settings go through update_skills_settings, which
 * reads, changes and writes under one lock; the source id has its own lock and is created on first
 * demand. Nothing is cached, so each load reads the disk again. reset_adaptation takes both locks
 * to remove the two files, then empties the adaptation folder.
 */
#include "core/adaptation/sharing_settings.h"

#include <array>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/adaptation/turn_observer.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::adaptation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kSourceIdFile = "source-id.json";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Held over a whole read, change and write, so that no update overwrites another one's result.
std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& source_id_lock() {
  static std::mutex lock;
  return lock;
}

Error settings_io_error(std::error_code error) { return tool_error_io_text(platform::io_error_text(error)); }
Error settings_parse_error(const Error& error) { return tool_error_with_message("invalid", "parse: " + error.message); }

// A bool member that may be missing (the default then) but never null or of another type.
Result<void> read_optional_bool(const Json& object, std::string_view key, bool& out) {
  if (!object.contains(key)) return {};
  out = ZORVIK_TRY(json_field::boolean(object, key));
  return {};
}

Result<SkillSettings> parse_skill_settings(std::string_view text) {
  auto value = ZORVIK_TRY(parse_json_strict(text));
  ZORVIK_TRY(json_field::is_object(value, "SkillSettings"));
  SkillSettings settings;
  ZORVIK_TRY(read_optional_bool(value, "shareEnabled", settings.shareEnabled));
  auto consented = ZORVIK_TRY(json_field::optional_string(value, "shareConsentedAt"));
  ZORVIK_TRY(read_optional_bool(value, "disclosureSeen", settings.disclosureSeen));
  auto proposed = ZORVIK_TRY(json_field::optional_string(value, "lastProposalAt"));
  settings.shareConsentedAt = std::move(consented);
  settings.lastProposalAt = std::move(proposed);
  return settings;
}

// Both members are required, unlike the settings, where each may be missing.
Result<SourceIdRecord> parse_source_id_record(std::string_view text) {
  auto value = ZORVIK_TRY(parse_json_strict(text));
  ZORVIK_TRY(json_field::is_object(value, "SourceIdRecord"));
  auto id = ZORVIK_TRY(json_field::string(value, "sourceUserId"));
  auto minted = ZORVIK_TRY(json_field::string(value, "mintedAt"));
  return SourceIdRecord{std::move(id), std::move(minted)};
}

// The four stored keys in their order, absent texts null.
OrderedJson stored_settings_json(const SkillSettings& settings) {
  OrderedJson out = OrderedJson::object();
  out["shareEnabled"] = settings.shareEnabled;
  out["shareConsentedAt"] = json_or_null(settings.shareConsentedAt);
  out["disclosureSeen"] = settings.disclosureSeen;
  out["lastProposalAt"] = json_or_null(settings.lastProposalAt);
  return out;
}

// `path` holds `text` through its sibling "<name>.tmp".
Result<void> write_settings_file(const fs::path& path, std::string_view text) {
  // The temporary name begins with the final one, so reset_adaptation's prefix test also catches a
  // leftover.
  const fs::path temporary = path.parent_path() / (path.filename().string() + ".tmp");
  if (auto written = foundation::replace_through(path, temporary, text); !written)
    return fail(tool_error_io_text(written.error().message));
  return {};
}

// Takes no lock itself: update_skills_settings calls it while holding settings_lock, and a
// std::mutex must not be locked twice by one thread.
Result<SkillSettings> read_skills_settings_unlocked() {
  auto path = ZORVIK_TRY(skill_settings_path());
  auto text = ZORVIK_TRY(read_text_if_present(path));
  // No file yet means default settings, while a file that does not parse is an error and is not
  // replaced.
  if (!text) return SkillSettings{};
  auto settings = parse_skill_settings(*text);
  if (!settings) return fail(settings_parse_error(settings.error()));
  return settings;
}

// Removes the folder's entries that `doomed` picks, as files; a removal that fails is skipped.
Result<void> remove_files_of(const fs::path& folder, const std::function<bool(std::string_view)>& doomed) {
  auto entries = ZORVIK_TRY(platform::list_folder(folder));
  for (const auto& entry : entries)
    if (doomed(entry.name)) (void)platform::remove_file(folder / entry.name);
  return {};
}

}  // namespace

// Creates the folder when needed, so merely asking for one of the file paths may write to the
// disk.
Result<fs::path> skills_settings_dir() {
  auto data = foundation::data_dir();
  if (!data) return fail(tool_error_io_text("neither HOME nor USERPROFILE is set"));
  const fs::path folder = *data / "skills";
  if (auto made = platform::create_private_directories(folder); !made) return fail(settings_io_error(made.error()));
  return folder;
}

Result<fs::path> skill_settings_path() {
  auto folder = ZORVIK_TRY(skills_settings_dir());
  return folder / std::string(kSettingsFile);
}

Result<fs::path> skill_source_id_path() {
  auto folder = ZORVIK_TRY(skills_settings_dir());
  return folder / std::string(kSourceIdFile);
}

Result<SkillSettings> read_skills_settings_file() { return read_skills_settings_unlocked(); }

Result<SkillSettings> load_skills_settings() {
  auto settings = ZORVIK_TRY(read_skills_settings_file());
  auto source = ZORVIK_TRY(skill_source_id_path());
  // Only the presence of the file counts here; its content is not read.
  settings.sourceIdMinted = platform::describe_path(source, /*follow=*/true).has_value();
  return settings;
}

Result<void> write_skills_settings(const SkillSettings& settings) {
  auto path = ZORVIK_TRY(skill_settings_path());
  return write_settings_file(path, json_text(stored_settings_json(settings), JsonStyle::pretty));
}

// `change` runs with the lock held, so it must not call this function or reset_adaptation. If
// reading fails, nothing is written.
Result<SkillSettings> update_skills_settings(const std::function<void(SkillSettings&)>& change) {
  std::lock_guard lock(settings_lock());
  auto settings = ZORVIK_TRY(read_skills_settings_unlocked());
  change(settings);
  ZORVIK_TRY(write_skills_settings(settings));
  return settings;
}

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, so that a leap
// day falls at its end. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and
// 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted first: -1 becomes -400 / 400 =
  // -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

std::string base32_lower_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole characters: 16 bytes are 128 bits, and (128 + 4) / 5 = 26.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    // Bits already written are not cleared; they move upward and the mask with 31 ignores them. At
    // most 4 + 8 = 12 bits are pending at once.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 31]);
    }
  }
  // Leftover bits are filled with zeros on the right. The single byte 0xFF gives 31, "7", then the
  // remaining 111 becomes 11100 = 28, "4".
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<SourceIdRecord> load_or_mint_skill_source_id() {
  auto path = ZORVIK_TRY(skill_source_id_path());
  // The lock covers both the look and the write; otherwise two first callers could each mint an id
  // and one would return an id that is not the stored one.
  std::lock_guard lock(source_id_lock());
  auto text = ZORVIK_TRY(read_text_if_present(path));
  if (text) {
    auto record = parse_source_id_record(*text);
    // An unreadable record is reported rather than replaced, so the id never changes silently.
    if (!record) return fail(settings_parse_error(record.error()));
    return record;
  }
  std::array<std::uint8_t, 16> random{};
  random_bytes(random);
  SourceIdRecord record{base32_lower_unpadded(random), now_rfc3339_seconds()};
  ZORVIK_TRY(write_settings_file(path, json_text(source_id_record_json(record), JsonStyle::pretty)));
  return record;
}

OrderedJson skill_settings_json(const SkillSettings& settings) {
  OrderedJson out = stored_settings_json(settings);
  out["sourceIdMinted"] = settings.sourceIdMinted;
  return out;
}

OrderedJson source_id_record_json(const SourceIdRecord& record) {
  OrderedJson out = OrderedJson::object();
  out["sourceUserId"] = record.sourceUserId;
  out["mintedAt"] = record.mintedAt;
  return out;
}

Result<SkillsSettingsPatch> read_skills_settings_patch(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "SkillsSettingsPatch"));
  SkillsSettingsPatch patch;
  for (auto [key, slot] :
       {std::pair{"markConsented", &patch.markConsented}, std::pair{"disclosureSeen", &patch.disclosureSeen},
        std::pair{"shareEnabled", &patch.shareEnabled}}) {
    auto it = value.find(key);
    // Null and missing both leave the slot empty, which later means no change; an explicit false
    // is a change.
    if (it == value.end() || it->is_null()) continue;
    auto read = ZORVIK_TRY(json_field::boolean(value, key));
    *slot = read;
  }
  return patch;
}

Result<SkillSettings> apply_skills_settings_patch(const SkillsSettingsPatch& patch) {
  auto written = ZORVIK_TRY(update_skills_settings([&patch](SkillSettings& settings) {
    if (patch.shareEnabled) settings.shareEnabled = *patch.shareEnabled;
    if (patch.disclosureSeen) settings.disclosureSeen = *patch.disclosureSeen;
    // Consent is stamped once and never cleared, also not by turning sharing off.
    if (patch.markConsented.value_or(false) && !settings.shareConsentedAt)
      settings.shareConsentedAt = now_rfc3339_seconds();
  }));
  // Loads again because the updated copy lacks a freshly determined sourceIdMinted.
  return load_skills_settings();
}

Result<void> reset_adaptation() {
  {
    // scoped_lock takes both without a deadlock. While they are held, no update or minting can
    // write a file back in the middle of the removal.
    std::scoped_lock lock(settings_lock(), source_id_lock());
    auto folder = ZORVIK_TRY(skills_settings_dir());
    ZORVIK_TRY(remove_files_of(folder, [](std::string_view name) {
      return name.starts_with(kSettingsFile) || name.starts_with(kSourceIdFile);
    }));
  }
  // From here on a failure is only logged, because the settings and the source id have been dealt
  // with already; a failure above is returned.
  auto folder = adaptation_dir();
  auto removed =
      folder ? remove_files_of(*folder, [](std::string_view) { return true; }) : Result<void>(fail(folder.error()));
  if (!removed) diagnostic_line("skills", "reset_adaptation_storage failed (ignored): " + removed.error().message);
  return {};
}

}  // namespace zorvik::adaptation
