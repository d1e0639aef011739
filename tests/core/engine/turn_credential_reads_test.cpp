// A whole turn reads the account credential from the store at most once, whether it comes
// through the turn core (whose selection event names the tenant) or straight into the engine's
// entry, with the same answer; admission keeps the credential the process holds, and a
// credential saved through the program between two turns is what the second is admitted with.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/agent/broker_services.h"
#include "core/agent/turn_core.h"
#include "core/authority/native_authority.h"
#include "core/engine/whole_turn_home.h"
#include "core/foundation/os_credential_store.h"
#include "support/program_tools.h"

namespace zorvik::engine {
namespace {

using test::answer;
using test::kPlanTimeNow;
using test::kRespond;
using CredentialReadsTest = test::WholeTurnHome;

const TurnLoopServices& credential_turn_services() {
  static const TurnLoopServices services = agent::broker_turn_services(test::program_broker());
  return services;
}

std::uint64_t account_reads() { return foundation::credential_store_reads(foundation::bearer_target()); }

// The two ways a turn starts: the agent front's core, and the engine's entry called directly.
Result<TurnResult> run_through_core(const std::string& text, const std::string& turn_id) {
  agent::TurnRequest request;
  request.prompt = text;
  request.session_id = "session-1";
  request.turn_id = turn_id;
  request.provenance = zorvik::test::unsealed_desktop_turn(text, "session-1", turn_id).provenance;
  return agent::send_turn_core(std::move(request), agent::session_engine_runner(zorvik::test::program_broker()));
}

Result<TurnResult> run_through_entry(const std::string& text, const std::string& turn_id) {
  return execute_agent_session_turn(zorvik::test::unsealed_desktop_turn(text, "session-1", turn_id),
                                    credential_turn_services());
}

// The turn core reads the store for its selection event at every turn and hands that read to
// admission; admission reads the store only while the process holds no credential.
TEST_F(CredentialReadsTest, EveryWayIntoATurnReadsTheStoreAtMostOnceAndAnswersAlike) {
  const struct {
    const char* name;
    std::function<Result<TurnResult>(const std::string&, const std::string&)> run;
    bool selection_event;
    bool slot_emptied_first;
    std::uint64_t reads;
  } ways[] = {{"turn core, nothing held", run_through_core, true, true, 1},
              {"turn core, credential held", run_through_core, true, false, 1},
              {"engine entry, credential held", run_through_entry, false, false, 0},
              {"engine entry, nothing held", run_through_entry, false, true, 1}};
  int n = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    if (way.slot_emptied_first) authority::clear_native_credential();
    const std::string turn_id = "turn-reads-" + std::to_string(++n);
    proxy.script({{kPlanTimeNow}, {kRespond}, {answer("It is ten past ten.")}});
    const std::uint64_t before = account_reads();
    auto result = way.run("What time is it?", turn_id);
    ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
    EXPECT_EQ(account_reads() - before, way.reads);
    EXPECT_EQ(result->text, "It is ten past ten.");
    EXPECT_EQ(result->status, "completed");
    ASSERT_EQ(result->receipts.size(), 1u);
    EXPECT_EQ(result->receipts[0]["toolName"], "time.now");
    EXPECT_EQ(terminal(turn_id).tenant_id, authority::kTenant);

    bool found = false;
    for (const Json& event : audit_of("agent.runtime_backend.selected")) {
      if (event["details"]["turnId"] != turn_id) continue;
      found = true;
      EXPECT_EQ(event["tenantId"], authority::kTenant);
    }
    EXPECT_EQ(found, way.selection_event);
  }
}

TEST_F(CredentialReadsTest, ACredentialSavedThroughTheProgramIsWhatTheNextTurnIsAdmittedWith) {
  proxy.script({{kPlanTimeNow}, {kRespond}, {answer("It is ten past ten.")}});
  auto first = run_through_core("What time is it?", "turn-before-change");
  ASSERT_TRUE(first.has_value()) << first.error().code << ": " << first.error().message;

  // Replaced behind the program's back: admission keeps the credential it holds, while the
  // selection event names the tenant the store holds now.
  ASSERT_TRUE(foundation::write_os_credential(foundation::bearer_target(), "tenant-other",
                                              "bearer-token-other-0123456789", false));
  proxy.script({{kPlanTimeNow}, {kRespond}, {answer("It is ten past ten.")}});
  auto kept = run_through_core("What time is it?", "turn-behind-back");
  ASSERT_TRUE(kept.has_value()) << kept.error().code << ": " << kept.error().message;
  EXPECT_EQ(terminal("turn-behind-back").tenant_id, authority::kTenant);

  // Another account signed in through the program: the web API still answers for the first
  // tenant, so the next turn must be refused, not admitted with the credential held before.
  ASSERT_TRUE(foundation::save_account_credential("tenant-other", "bearer-token-other-0123456789"));
  const std::uint64_t before = account_reads();
  auto second = run_through_core("What time is it?", "turn-after-change");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, "authority_tenant_mismatch");
  EXPECT_EQ(account_reads() - before, 1u);
  int named = 0;
  for (const Json& event : audit_of("agent.runtime_backend.selected")) {
    const Json& turn = event["details"]["turnId"];
    if (turn == "turn-behind-back" || turn == "turn-after-change") {
      EXPECT_EQ(event["tenantId"], "tenant-other");
      ++named;
    }
  }
  EXPECT_EQ(named, 2);
}

}  // namespace
}  // namespace zorvik::engine
