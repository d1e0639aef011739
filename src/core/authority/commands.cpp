/*
 * Loads and saves the owner's profile and passes on the full control consent. The command bodies
 * unpack a request and turn the result into a command answer, while profile_load and profile_save
 * do the work. A save checks the texts, carries the stored consent over, writes, reads the file
 * back and then tells the one registered observer. A load may also write, when it replaces a
 * legacy assistant name.
 */
#include "core/authority/commands.h"

#include <cstdio>

#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/authority/full_control.h"
#include "core/authority/profile.h"
#include "core/foundation/audit.h"
#include "platform/owner_only_files.h"

namespace zorvik::authority {

namespace {

// Covers the C0 controls, DEL with the C1 controls, three zero-width characters and the byte order
// mark. Tabs and line breaks inside a text are therefore refused, and so is an emoji sequence
// joined with U+200D.
bool is_refused_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF;
}

// Trimming comes first, so a trailing line break is dropped while one in the middle is refused. A
// blank text gives an empty string when optional and an error when required. The result is a copy
// of the trimmed text.
Result<std::string> validate_profile_text(std::string_view text, std::string_view label, std::size_t maximum,
                                          bool required) {
  const std::string_view stripped = unicode::trim_white_space(text);
  if (stripped.empty()) {
    if (!required) return std::string();
    return fail(tool_error_with_message("invalid", std::string(label) + " cannot be empty"));
  }
  // The length is counted in Unicode scalars after trimming, not in bytes, and the maximum itself
  // is allowed: with 80, eighty two-byte letters pass and eighty-one fail.
  if (unicode::count_scalars(stripped) > maximum)
    return fail(tool_error_with_message(
        "invalid", std::string(label) + " must be " + std::to_string(maximum) + " characters or fewer"));
  // next_scalar moves pos forward itself, which is why the loop header has no step.
  for (std::size_t pos = 0; pos < stripped.size();) {
    if (is_refused_character(unicode::next_scalar(stripped, pos)))
      return fail(tool_error_with_message(
          "invalid", std::string(label) + " contains control or zero-width characters that aren't allowed"));
  }
  return std::string(stripped);
}

// Stores a profile whose legacy assistant name was replaced, and says so on standard error.
void write_renamed_profile(const Profile& profile) {
  // A failed write is only logged, so the load that called this still answers with the renamed
  // profile it holds in memory.
  if (auto written = write_profile_file(profile); written)
    diagnostic_line("profile", "silently rebranded agent.name from legacy 'Zorvik' to '" + profile.agent.name + "'");
  else
    diagnostic_line("profile", "silent-rebrand write failed (non-fatal): " + written.error().message + " (" +
                                   written.error().code + ")");
}

}  // namespace

foundation::CommandOutcome profile_load_body(const foundation::CommandRequest&) {
  return foundation::command_answer_to_json(profile_load());
}

foundation::CommandOutcome profile_save_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_save_profile_args));
  return foundation::command_answer_to_json(profile_save(args));
}

foundation::CommandOutcome set_full_control_consent_body(const foundation::CommandRequest& call) {
  auto granted = ZORVIK_TRY(foundation::arg_bool(call, "granted"));
  auto profile = authorize_full_control(granted);
  // The profile call fails with a tool error but a command fails with a rejection, so the error is
  // converted here.
  if (!profile) return std::unexpected(foundation::command_error_rejection(profile.error()));
  return profile_to_json(*profile);
}

Result<std::string> validate_required_profile_text(std::string_view text, std::string_view label, std::size_t maximum) {
  return validate_profile_text(text, label, maximum, true);
}

Result<std::string> validate_optional_profile_text(std::string_view text, std::string_view label, std::size_t maximum) {
  return validate_profile_text(text, label, maximum, false);
}

// Checks only the shape of the JSON; lengths and characters are left to profile_save. userName
// must be present, while the other three may be missing.
Result<SaveProfileArgs> read_save_profile_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "args"));
  SaveProfileArgs args;
  args.userName = ZORVIK_TRY(json_field::string(value, "userName"));
  for (auto [key, target] : {std::pair{"agentName", &args.agentName}, std::pair{"pronouns", &args.pronouns},
                             std::pair{"style", &args.style}}) {
    auto text = ZORVIK_TRY(json_field::optional_string(value, key));
    *target = std::move(text);
  }
  return args;
}

// Answers null when there is no profile path or no stored text, but fails when the text cannot be
// read or parsed. The rename is applied before the JSON is built, so the answer carries the new
// name.
Result<OrderedJson> profile_load() {
  auto path = profile_path();
  if (!path) return OrderedJson(nullptr);
  auto text = read_stored_profile_text(*path);
  if (!text) return fail(tool_error_io_text("read profile: " + text.error().message));
  // The outer result holds a read error and the inner value is empty when nothing is stored, hence
  // the double dereference below.
  if (!*text) return OrderedJson(nullptr);
  auto profile = read_profile(**text);
  if (!profile) return fail(tool_error_io_text("parse profile: " + profile.error().message));
  if (apply_legacy_agent_rename(*profile)) write_renamed_profile(*profile);
  return profile_to_json(*profile);
}

// One slot shared by the setter and profile_save, created on first use and empty until an observer
// is set.
ProfileSavedObserver& profile_saved_observer() {
  static ProfileSavedObserver observer;
  return observer;
}

Result<OrderedJson> profile_save(const SaveProfileArgs& args) {
  auto user_name = ZORVIK_TRY(validate_required_profile_text(args.userName, "name", 80));
  Result<std::string> agent_name = std::string(kDefaultAgentName);
  // A missing or blank agent name keeps the default instead of failing as a required text would.
  // Any other name is checked, so one of 41 characters is still refused.
  if (args.agentName && !unicode::trim_white_space(*args.agentName).empty())
    agent_name = validate_required_profile_text(*args.agentName, "agent name", 40);
  if (!agent_name) return fail(agent_name.error());
  auto pronouns = ZORVIK_TRY(validate_optional_profile_text(args.pronouns.value_or(""), "pronouns", 32));
  auto style = ZORVIK_TRY(validate_optional_profile_text(args.style.value_or(""), "style", 40));

  // Must be read before the write below replaces the file: it supplies the consent fields, which a
  // save would otherwise reset, and the earlier profile that the observer receives.
  const Profile current = load_profile();
  Profile saved;
  saved.version = 1;
  saved.user = {std::move(user_name), std::move(pronouns)};
  saved.agent = {std::move(*agent_name), std::move(style)};
  saved.savedAt = foundation::now_rfc3339_millis();
  saved.fullControlGranted = current.fullControlGranted;
  saved.fullControlGrantedAt = current.fullControlGrantedAt;
  ZORVIK_TRY(write_profile_file(saved));

  // Read what reached the disk, not what was meant to.
  auto path = ZORVIK_TRY(profile_path());
  auto text = read_profile_text(path);
  if (!text)
    return fail(tool_error_io_text("save succeeded but read-back failed: " + text.error().message +
                                   ". The profile may not have persisted to disk. Try saving again."));
  auto back = read_profile(*text);
  if (!back)
    return fail(tool_error_io_text("save succeeded but read-back deserialization failed: " + back.error().message +
                                   ". The on-disk profile is corrupt. Try saving again."));
  // Compared with the validated texts in saved, not the raw arguments, so trimmed spaces or a
  // defaulted agent name do not count as a difference.
  if (back->user.name != saved.user.name || back->agent.name != saved.agent.name)
    return fail(tool_error_io_text("save succeeded but read-back returned different content (expected user='" +
                                   saved.user.name + "', agent='" + saved.agent.name + "'; got user='" +
                                   back->user.name + "', agent='" + back->agent.name +
                                   "'). Filesystem caching or AV interference is likely. Try again."));
  // Reached only once the read-back has passed, so a failed save notifies nobody. The observer
  // gets the earlier profile and the one read from disk, and runs before the answer is returned.
  if (const auto& observer = profile_saved_observer()) observer(current, *back);
  return profile_to_json(saved);
}

// A later call replaces the earlier observer, as there is only one slot.
void set_profile_saved_observer(ProfileSavedObserver observer) { profile_saved_observer() = std::move(observer); }

}  // namespace zorvik::authority
