// The front-end commands of the owner-authority area (`profile_load`, `profile_save`,
// `set_full_control_consent`), their rows for the command table and the routines the rows call.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/profile.h"
#include "core/foundation/command_call.h"

namespace zorvik::authority {

foundation::CommandOutcome profile_load_body(const foundation::CommandRequest& call);
foundation::CommandOutcome profile_save_body(const foundation::CommandRequest& call);
foundation::CommandOutcome set_full_control_consent_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"profile_load", profile_load_body},
    {"profile_save", profile_save_body},
    {"set_full_control_consent", set_full_control_consent_body},
};

// The record under the argument key "args" of `profile_save`.
struct SaveProfileArgs {
  std::string userName;
  std::optional<std::string> agentName;
  std::optional<std::string> pronouns;
  std::optional<std::string> style;
};

// The record from its JSON object; the "parse" error says what is missing or of the wrong type.
// Other keys are ignored; null reads as absent.
Result<SaveProfileArgs> read_save_profile_args(const Json& value);

// The stored profile in its compact form, null when there is no profile file (or no home).
Result<OrderedJson> profile_load();
// Checks the fields, keeps the consent as stored, writes the profile and reads it back; then tells
// the observer, when one is set, what the profile was and what it is now.
Result<OrderedJson> profile_save(const SaveProfileArgs& args);
// Set once at start by the application (which keeps the assistant's memory notes in step with the
// profile); none in a program that keeps no such notes.
using ProfileSavedObserver = std::function<void(const Profile& before, const Profile& after)>;
void set_profile_saved_observer(ProfileSavedObserver observer);

// The text stripped of white space at both ends, or "invalid": empty (required only), longer
// than `maximum` characters, or holding a control or zero-width character.
Result<std::string> validate_required_profile_text(std::string_view text, std::string_view label, std::size_t maximum);
Result<std::string> validate_optional_profile_text(std::string_view text, std::string_view label, std::size_t maximum);

}  // namespace zorvik::authority
