// The owner's full-control consent: the profile's record of it, the standing grant minted,
// re-enabled or revoked to match, each change announced in the audit log before and after, and
// the agent runtime's configuration relaxed or tightened. Used by the consent command (settings
// and the wizard's consent step).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/profile.h"
#include "core/authority/standing_grant.h"

namespace zorvik::authority {

// Turns full control on or off and returns the saved profile. Every error is "io" with the step
// that stopped it; a failed enable leaves the profile saying false.
Result<Profile> authorize_full_control(bool granted);

// A revoked grant replaced by an active one of the next generation above both the grant and the
// high-water; an active grant is returned as it is. Takes the grant lock.
Result<StandingGrantRecord> reenable_standing_grant(std::string_view tenant, std::uint64_t now_ms);

// `openclaw.json` in the agent runtime folder of the data folder.
std::filesystem::path agent_runtime_config_path(const std::filesystem::path& data_folder);
// The consent's keys under "tools": exec.ask "off"/"on", fs.workspaceOnly false/true. An "exec"
// that is missing or not an object is created as {"host": "auto"} and, only with consent on,
// "security": "full"; consent off never widens the runtime. The root must be an object.
void apply_consent_to_runtime_config(OrderedJson& root, bool granted);

}  // namespace zorvik::authority
