// A home whose owner has an account (the loopback web API answers the fresh authority), a device
// identity, a standing grant signed for the present moment and a real ledger, for the tests of
// the owner's approvals: held calls made by the typed call entry as a turn makes them, a played
// run of the permanent delete, and an approval clock the test can freeze.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/authority/mandate_home.h"
#include "core/broker/held_calls.h"
#include "support/program_tools.h"
#include "support/scripted_model_proxy.h"

namespace zorvik::approvals {

class ApprovalsHome : public authority::MandateHome {
 protected:
  test::ScriptedModelProxy proxy;  // the account status of every fresh authority
  authority::StandingGrantRecord grant;
  std::atomic<std::uint64_t> frozen_ms{0};  // the approval clock; 0 follows the real one
  std::atomic<int> deletions{0};
  // Runs inside the played delete, after the file is gone.
  std::function<void()> during_delete;
  // The permanent delete played in place of the real one while the home is up.
  std::optional<test::ScopedToolTable> played_delete;
  broker::ApprovalEnvironment env;

  void SetUp() override;
  void TearDown() override;

  // A permanent delete of ~/<name> planned in the turn, held by the typed call entry: its id.
  std::string hold_delete(const std::string& name, const std::string& turn);
  // A sensitive browser fill of `secret` held for the turn, bound to the signed-in account as
  // the dispatch binds a held call (the browser's own preflight is not part of this build).
  std::string hold_sensitive_fill(const std::string& secret, const std::string& turn);

  // The step-up audit lines since the index, as "kind-suffix:reason" ("denied:user_denied").
  std::vector<std::string> step_up_audits(std::size_t from = 0) const;
  // What the waiting turn would receive: "executed", "failed:<code>", "denied" or "none".
  static std::string decision_of(const std::string& id);
};

}  // namespace zorvik::approvals
