#include "core/broker/toolcall_fixture.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "core/authority/request_grant.h"
#include "core/broker/dispatch_fixture.h"
#include "core/ledger/ledger_fixture.h"
#include "core/ledger/ledger_store.h"
#include "core/toolkit/host_pin.h"
#include "support/program_tools.h"

namespace zorvik::broker {

void ToolCallHome::SetUp() {
  authority::GrantHome::SetUp();
  now_ms = now_unix_ms();
  authority::StandingGrantRecord grant = active_grant();
  grant.issuedAtMs = now_ms - 1000;
  authority::sign_standing_grant(grant, identity);
  publish(grant);
  auto ledger = ledger::open_local_tool_ledger();
  ASSERT_TRUE(ledger) << ledger.error().message;
  auto pin = toolkit::establish_read_only_host_pin();
  ASSERT_TRUE(pin) << pin.error().message;

  context = broker::test_host_context(grant, identity.device_id, *pin, *ledger, now_ms);
  context.granted_capabilities = typed_call_capabilities();
}

CallContext ToolCallHome::call_context() const {
  CallContext call;
  call.scope = context.session;
  call.privacy_key = context.privacy_key;
  call.standing_grant = context.standing_grant;
  call.broker_session_id = context.broker_session_id;
  call.turn_id = context.turn_id;
  return call;
}

Result<CallOutcome> ToolCallHome::run_planned(const std::string& tool_name, const Json& args) const {
  return run_planned_call(test::program_broker(), call_context(), context.expected_sequence, tool_name, args);
}

Result<CallOutcome> ToolCallHome::call(const std::string& tool_name, const Json& args) {
  return run_planned_call(test::program_broker(), call_context(), next_sequence++, tool_name, args);
}

Result<CallOutcome> ToolCallHome::call_in_owner_words(const std::string& tool_name, const Json& args,
                                                      const std::string& words, const std::string& target) {
  authority::RequestGrantIssue issue;
  issue.owner_principal = "desktop:owner";
  issue.binding_generation = context.standing_grant->grantId;
  issue.turn_id = context.turn_id;
  issue.source_message_digest = sha256_hex_text(words);
  issue.requested_scopes = {"routine.local"};
  issue.requested_targets = {target};
  issue.expiry_ms = now_unix_ms() + 300'000;
  issue.use_limit = 8;
  auto grant = authority::issue_request_grant(*context.standing_grant, issue, now_unix_ms());
  EXPECT_TRUE(grant) << grant.error().code << ": " << grant.error().message;
  if (!grant) return fail(grant.error());
  CallContext owner = call_context();
  owner.request_grant =
      RequestGrantContext{*grant, "desktop:owner", issue.binding_generation, issue.source_message_digest, std::nullopt};
  owner.owner_source_text = words;
  return run_planned_call(test::program_broker(), owner, next_sequence++, tool_name, args);
}

Json ToolCallHome::completed(const std::string& tool_name, const Json& args) {
  auto outcome = call(tool_name, args);
  EXPECT_TRUE(outcome) << tool_name << ": " << (outcome ? "" : outcome.error().code + ": " + outcome.error().message);
  const auto* result = outcome ? std::get_if<CallResult>(&*outcome) : nullptr;
  EXPECT_NE(result, nullptr) << tool_name << " did not complete";
  return result ? result->output : Json();
}

broker::LocalToolInvocation ToolCallHome::invocation(const std::string& tool_name, Json args) const {
  auto built = build_typed_invocation(context.broker_session_id, context.turn_id, context.expected_sequence, tool_name,
                                      std::move(args), now_ms);
  EXPECT_TRUE(built) << built.error().message;
  return built.value_or(broker::LocalToolInvocation{});
}

std::string ToolCallHome::ledger_sql(const std::string& sql) const {
  return test::sqlite3_cli(context.ledger.path, sql);
}

std::string ToolCallHome::last_records(int n) const {
  return ledger_sql(
      "SELECT group_concat(r, ',') FROM (SELECT id, r FROM (SELECT rowid AS id, outcome || ':' || "
      "json_extract(record_json, '$.summaryCode') || coalesce(':' || json_extract(record_json, '$.errorKind'), '') "
      "AS r FROM audit_events ORDER BY rowid DESC LIMIT " +
      std::to_string(n) + ") ORDER BY id);");
}

}  // namespace zorvik::broker
