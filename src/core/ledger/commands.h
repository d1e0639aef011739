// The ledger's front-end commands: the owner's way out of an execution whose outcome nobody
// knows (`material_reconcile_list`, `material_reconcile_resolve`), with their rows for the
// command table.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::ledger {

// The executions left "indeterminate", oldest first: [{executionId, toolName, closedAtMs,
// reason}], at most 200.
foundation::CommandOutcome material_reconcile_list_body(const foundation::CommandRequest& call);
// {executionId, outcome: "completed" | "failed"}: the owner's word on what happened, stored in
// the ledger as the execution's receipt under the key of this device's saved account. Answers
// null; refusals: "authority_unavailable" without a saved account or device identity,
// "already_exists" for an execution that is not indeterminate, "audit_integrity_failed" for
// one not sealed under this account's key.
foundation::CommandOutcome material_reconcile_resolve_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"material_reconcile_list", material_reconcile_list_body},
    {"material_reconcile_resolve", material_reconcile_resolve_body},
};

}  // namespace zorvik::ledger
