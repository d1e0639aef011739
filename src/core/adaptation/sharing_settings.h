// The owner's choice about sharing what adaptation produces with the maker, and the anonymous id
// this installation shares under: `settings.json` and `source-id.json` in the data folder's
// "skills". Sharing is on unless the owner turns it off. Every read-change-write of a file holds
// that file's process-wide lock, so a proposal's stamp cannot undo the owner's change and two first
// uses cannot mint two ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::adaptation {

struct SkillSettings {
  bool shareEnabled = true;
  std::optional<std::string> shareConsentedAt;
  bool disclosureSeen = false;
  std::optional<std::string> lastProposalAt;
  bool sourceIdMinted = false;  // never stored: whether source-id.json exists
};

struct SourceIdRecord {
  std::string sourceUserId;
  std::string mintedAt;
};

// Whether anything may be sent to the maker: the switch is on and the owner has agreed to it once
// (the consent time is there). The switch alone is on from the start, before the owner has read
// what sharing sends; nothing leaves the computer before that agreement.
inline bool sharing_agreed(const SkillSettings& settings) {
  return settings.shareEnabled && settings.shareConsentedAt.has_value();
}

// The front end's change: a missing or null member leaves its setting alone.
struct SkillsSettingsPatch {
  std::optional<bool> markConsented;
  std::optional<bool> disclosureSeen;
  std::optional<bool> shareEnabled;
};

// The skills folder (created with its parents) and the two files in it. "io" with "neither HOME
// nor USERPROFILE is set" or the system's text.
Result<std::filesystem::path> skills_settings_dir();
Result<std::filesystem::path> skill_settings_path();
Result<std::filesystem::path> skill_source_id_path();

// The stored settings, defaults when the file is missing; "io" for a file that cannot be read
// (or is not UTF-8), "invalid" "parse: ..." for one that does not parse.
Result<SkillSettings> read_skills_settings_file();
// The same with sourceIdMinted filled in.
Result<SkillSettings> load_skills_settings();
// Replaces settings.json (all four keys) through settings.json.tmp. Writers that read first go
// through update_skills_settings.
Result<void> write_skills_settings(const SkillSettings& settings);
// Reads, lets `change` alter and writes back the settings under the settings lock; answers
// what was written. A file that does not read is left alone and its error returned.
Result<SkillSettings> update_skills_settings(const std::function<void(SkillSettings&)>& change);

// The stored id, or a newly minted one written to source-id.json; a damaged file is never
// replaced ("invalid" "parse: ..."). Minting holds the id's lock.
Result<SourceIdRecord> load_or_mint_skill_source_id();

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1-12), negative
// before it: 1969-12-31 gives -1, 2000-03-01 gives 11017.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// 16 bytes as 26 characters of the lower-case RFC 4648 base32 alphabet, unpadded.
std::string base32_lower_unpadded(std::span<const std::uint8_t> bytes);

// The settings as the commands answer them: the five keys in order, absent texts null.
OrderedJson skill_settings_json(const SkillSettings& settings);
OrderedJson source_id_record_json(const SourceIdRecord& record);
// The patch under "args": an object whose three members are booleans, null or missing.
Result<SkillsSettingsPatch> read_skills_settings_patch(const Json& value);

// The set command's change: sharing and disclosure as given, consent stamped once.
Result<SkillSettings> apply_skills_settings_patch(const SkillsSettingsPatch& patch);

// Removes the settings and source-id files with their temporary siblings, then every file of the
// adaptation folder (that step's failure only logged). The listing of the skills folder is the one
// failure answered.
Result<void> reset_adaptation();

}  // namespace zorvik::adaptation
