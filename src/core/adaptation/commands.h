// The front-end commands of adaptation: the sharing settings, the source id and the reset of
// everything adaptation keeps. The command table joins these rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::adaptation {

// Answers the five settings keys in order.
foundation::CommandOutcome skills_settings_get_body(const foundation::CommandRequest& call);
// Argument "args": {markConsented, disclosureSeen, shareEnabled}, each a boolean, null or missing.
foundation::CommandOutcome skills_settings_set_body(const foundation::CommandRequest& call);
// Answers {"sourceUserId", "mintedAt"}, minting the id when there is none.
foundation::CommandOutcome skills_ensure_source_id_body(const foundation::CommandRequest& call);
// Answers null.
foundation::CommandOutcome skills_reset_adaptation_body(const foundation::CommandRequest& call);
// Argument "args": the candidate as an object or an array of six; answers the reply's four keys.
foundation::CommandOutcome skills_propose_candidate_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"skills_settings_get", skills_settings_get_body},
    {"skills_settings_set", skills_settings_set_body},
    {"skills_ensure_source_id", skills_ensure_source_id_body},
    {"skills_reset_adaptation", skills_reset_adaptation_body},
    {"skills_propose_candidate", skills_propose_candidate_body},
};

}  // namespace zorvik::adaptation
