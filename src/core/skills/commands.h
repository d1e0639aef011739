// The front-end commands of what the assistant saved for itself. The command table joins these
// rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::skills {

// The listing of one kind or of all, as a JSON array of the entries.
foundation::CommandOutcome self_healing_list_body(const foundation::CommandRequest& call);

// The owner's approvals of authored tools and the execution switch.
foundation::CommandOutcome authored_tool_list_approvals_body(const foundation::CommandRequest& call);
// Argument "disabled" (boolean): answers {"executionDisabled": the new value}.
foundation::CommandOutcome authored_tool_set_execution_disabled_body(const foundation::CommandRequest& call);

// The authored skills. Each but skills_list takes one record under "args" with snake_case keys:
// {"spec", "source"}, {"skill_id"}, {"skill_id", "passed", "error"?}, {"skill_id", "share"}.
foundation::CommandOutcome skills_create_body(const foundation::CommandRequest& call);
foundation::CommandOutcome skills_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome skills_get_body(const foundation::CommandRequest& call);
foundation::CommandOutcome skills_get_source_body(const foundation::CommandRequest& call);
foundation::CommandOutcome skills_delete_body(const foundation::CommandRequest& call);
foundation::CommandOutcome skills_record_smoke_body(const foundation::CommandRequest& call);
foundation::CommandOutcome skills_set_share_body(const foundation::CommandRequest& call);
// Answers {"skill_id", "submitted_at"}.
foundation::CommandOutcome skills_submit_to_community_body(const foundation::CommandRequest& call);

// The owner's review of authored tools: the queued requests; a review's beginning (arguments
// "name", optional "origin"), the approval ("name", optional "origin", "challenge", optional
// "confirmation") and its end (null).
foundation::CommandOutcome authored_tool_pending_reviews_body(const foundation::CommandRequest& call);
foundation::CommandOutcome authored_tool_begin_review_body(const foundation::CommandRequest& call);
foundation::CommandOutcome authored_tool_approve_body(const foundation::CommandRequest& call);
foundation::CommandOutcome authored_tool_end_review_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"self_healing_list", self_healing_list_body},
    {"authored_tool_pending_reviews", authored_tool_pending_reviews_body},
    {"authored_tool_begin_review", authored_tool_begin_review_body},
    {"authored_tool_approve", authored_tool_approve_body},
    {"authored_tool_end_review", authored_tool_end_review_body},
    {"authored_tool_list_approvals", authored_tool_list_approvals_body},
    {"authored_tool_set_execution_disabled", authored_tool_set_execution_disabled_body},
    {"skills_create", skills_create_body},
    {"skills_list", skills_list_body},
    {"skills_get", skills_get_body},
    {"skills_get_source", skills_get_source_body},
    {"skills_delete", skills_delete_body},
    {"skills_record_smoke", skills_record_smoke_body},
    {"skills_set_share", skills_set_share_body},
    {"skills_submit_to_community", skills_submit_to_community_body},
};

}  // namespace zorvik::skills
