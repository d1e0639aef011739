// A home with a device identity, a standing grant signed for the present moment and a real
// ledger, for the tests of the broker's road end to end: the host context and the turn's call
// context built on it, invocations as the typed entry builds them, and views of the ledger's records.
#pragma once

#include <cstdint>
#include <string>

#include "core/authority/grant_home.h"
#include "core/broker/broker.h"
#include "core/broker/internal/dispatch.h"
#include "core/broker/internal/typed_call.h"

namespace zorvik::broker {

class ToolCallHome : public authority::GrantHome {
 protected:
  std::uint64_t now_ms = 0;
  broker::BrokerHostContext context;
  std::uint32_t next_sequence = 1;

  void SetUp() override;

  // The turn's call context as the turn loop would build it, under the same session.
  CallContext call_context() const;
  // Runs a planned call of the tool through the broker's entry with that context.
  Result<CallOutcome> run_planned(const std::string& tool_name, const Json& args) const;
  // Runs a planned call under the turn's next sequence number (1, 2, ... in call order).
  Result<CallOutcome> call(const std::string& tool_name, const Json& args);
  // A planned call under an owner's request whose words are `words`, granted for `target`: the
  // only calls whose secrets the broker admits.
  Result<CallOutcome> call_in_owner_words(const std::string& tool_name, const Json& args, const std::string& words,
                                          const std::string& target = "word:channel");
  // The output of a planned call that must complete; a refusal or a hold fails the test.
  Json completed(const std::string& tool_name, const Json& args);
  // The invocation the typed entry would build, bound to the context.
  broker::LocalToolInvocation invocation(const std::string& tool_name, Json args) const;

  std::string ledger_sql(const std::string& sql) const;
  // The last `n` audit records, oldest first, as "outcome:summaryCode[:errorKind]".
  std::string last_records(int n) const;
};

}  // namespace zorvik::broker
