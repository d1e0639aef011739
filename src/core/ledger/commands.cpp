/*
 * Turns the ledger's indeterminate executions into JSON rows for the owner, and stores the owner's
 * verdict on one of them. Both bodies open the ledger anew on each call and keep no state between
 * calls; the executionId of a listed row is what the resolving command takes.
 */
#include "core/ledger/commands.h"

#include "base/clock.h"
#include "core/ledger/abandoned_executions.h"

namespace zorvik::ledger {

namespace {

std::unexpected<OrderedJson> rejected(const Error& error) {
  return std::unexpected(foundation::command_error_rejection(error));
}

}  // namespace

foundation::CommandOutcome material_reconcile_list_body(const foundation::CommandRequest&) {
  auto ledger = open_local_tool_ledger();
  if (!ledger) return rejected(ledger.error());
  auto rows = list_indeterminate_executions(*ledger);
  if (!rows) return rejected(rows.error());
  // Starts as an array, so a ledger with no such executions answers [] and not null.
  OrderedJson out = OrderedJson::array();
  for (const IndeterminateExecution& row : *rows) {
    OrderedJson item = OrderedJson::object();
    item["executionId"] = row.execution_id;
    item["toolName"] = row.tool_name;
    item["closedAtMs"] = row.closed_at_ms;
    item["reason"] = row.reason;
    out.push_back(std::move(item));
  }
  return out;
}

foundation::CommandOutcome material_reconcile_resolve_body(const foundation::CommandRequest& call) {
  auto execution_id = ZORVIK_TRY(foundation::arg_string(call, "executionId"));
  auto word = ZORVIK_TRY(foundation::arg_string(call, "outcome"));
  // Set by both accepted words; "indeterminate", though also a terminal outcome, is refused like
  // any other word, before the ledger is opened.
  LocalToolAuditOutcome outcome;
  if (word == "completed") {
    outcome = LocalToolAuditOutcome::completed;
  } else if (word == "failed") {
    outcome = LocalToolAuditOutcome::failed;
  } else {
    return std::unexpected(foundation::invalid_arg_rejection(call, "outcome", "expected \"completed\" or \"failed\""));
  }

  auto ledger = open_local_tool_ledger();
  if (!ledger) return rejected(ledger.error());
  auto keys = saved_account_keys();
  if (!keys) return rejected(keys.error());
  // The receipt is sealed under the key the execution itself was sealed under; only this
  // device's saved account can give it.
  if (keys->empty()) {
    return rejected(
        tool_error_new("authority_unavailable", "no account is saved on this device, so the receipt cannot be sealed"));
  }
  Result<void> resolved = fail(tool_error_new(kAuditIntegrityFailed, "no key was tried"));
  for (const foundation::SessionDigestKey& key : *keys) {
    resolved = resolve_indeterminate_execution(*ledger, key, execution_id, outcome, now_unix_ms());
    // Only an integrity mismatch moves on to the next key; success or another error ends the
    // search. With two keys, a mismatch on the first and success on the second answers null, while
    // two mismatches return the second's error.
    if (resolved || resolved.error().code != kAuditIntegrityFailed) break;
  }
  if (!resolved) return rejected(resolved.error());
  return OrderedJson(nullptr);
}

}  // namespace zorvik::ledger
