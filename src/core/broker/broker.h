// The broker's entry: every tool call passes here. A turn builds one call context and runs its
// planned calls through `run_planned_call`; a material call comes back held, as a typed outcome,
// and once the owner approves it `run_approved_call` runs it through the same road and answers
// the same result. The road itself (gates, admission, routing to the tools' runs, the closing
// after the effect, the ledger records) is internal to this area.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/request_grant.h"
#include "core/authority/standing_grant.h"
#include "core/broker/records.h"
#include "core/foundation/program_services.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::broker {

struct PendingProposalEntry;
class HeldCalls;

// The broker as one object: the table of tool specs its calls run and the owner of the calls it
// holds back for the owner's decision. The composition root makes one at start, after joining and
// checking the program's table, and hands it to the turns and the approval commands; a test makes
// its own. It must outlive every thread that may still run, hold or decide a call.
class Broker {
 public:
  // Every call's run is handed `services` (none: a broker whose tools need none of them).
  explicit Broker(toolkit::ToolTable tools, const foundation::ProgramServices* services = nullptr);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The table a call runs: every call, planned or approved, runs the table it finds when it starts.
  toolkit::ToolTable tools() const;
  HeldCalls& held_calls() const { return *held_; }
  const foundation::ProgramServices* services() const { return services_; }

 private:
  friend class BrokerTestAccess;
  mutable std::mutex mutex_;  // guards `tools_`, which only a test replaces
  toolkit::ToolTable tools_;
  const foundation::ProgramServices* services_;
  std::unique_ptr<HeldCalls> held_;
};

// The broker among what the composition root made; none without `services` or a broker in them.
Broker* broker_of(const foundation::ProgramServices* services);

// The check of a joined table against the catalogue: every entry has a spec unless `not_built`
// lists it, every spec has an entry, and each spec has the hooks its entry's traits call for (a
// material capture, an admission check, the check of the window in front). "tool_table_mismatch"
// naming every tool that fails, or none.
Result<void> check_tool_table(const toolkit::ToolTable& tools, std::span<const std::string_view> not_built);

// The owner's request grant of the turn with what the engine attached to it.
struct RequestGrantContext {
  authority::RequestGrant grant;
  std::string owner_principal;
  std::string binding_generation;  // the live pairing or native binding generation
  std::string source_message_sha256;
  std::optional<std::string> job_id;
};

// What every call of one turn shares: built once per turn, again only when the turn renews its
// authority, and handed to each call by reference. The turn is its own broker session.
struct CallContext {
  foundation::AuthorityScope scope;
  foundation::HeldDigestKey privacy_key;
  std::optional<authority::StandingGrantRecord> standing_grant;
  std::optional<RequestGrantContext> request_grant;
  std::optional<std::string> owner_source_text;  // the owner's own words
  std::optional<std::string> chat_id;            // the saved chat the request was asked in
  std::uint32_t request_use_offset = 0;          // the grant's uses spent before this stretch
  std::uint32_t request_use_base_sequence = 0;   // the sequence the stretch began after
  std::string broker_session_id;
  std::string turn_id;
  // The turn's stop, for the work a call does before it is held or run (a delete target's
  // description); a default token never stops.
  std::stop_token stop;
};

// One call that ran and whose completion is in the ledger, planned or approved alike.
struct CallResult {
  std::string tool_name;
  Json output;                // trimmed to the output limit
  std::string output_digest;  // SHA-256 of the output's compact JSON
  std::string audit_kind;     // the catalogue entry's audit event
  std::string note;
  std::string audit_event_id;  // of the "dispatch_completed" record
};

// A material call held for the owner's decision: nothing ran and nothing is reserved.
struct HeldCall {
  std::string proposal_id;
  LocalToolInvocation invocation;
  std::string message;  // "<tool> requires exact-action step-up ... Proposal id: <id>"
};

using CallOutcome = std::variant<CallResult, HeldCall>;

// Runs one planned call to its end: its result, or the held call, which is filed among the
// pending proposals. A failure's code is "local_tool_" and the broker's code reduced to a-z,
// 0-9, '.', '_' and '-' (at most 48, "other" when none is left); its message is the broker's,
// trimmed and cut to 400 characters.
inline constexpr std::string_view kLocalToolInvalidArgs = "local_tool_invalid_args";
inline constexpr std::string_view kLocalToolApprovalRequired = "local_tool_approval_required";
Result<CallOutcome> run_planned_call(const Broker& broker, const CallContext& context, std::uint32_t sequence,
                                     std::string_view tool_name, const Json& args);

// Runs an approved held call as a new single-use invocation in a new broker session that carries
// exactly one approved action, under the fresh authority `scope` and its key. Only the eight
// material tools that generic approval may run get this far ("approval_scope_denied"). The run is
// handed `services`.
Result<CallResult> run_approved_call(const toolkit::ToolTable& tools, const PendingProposalEntry& entry,
                                     const foundation::AuthorityScope& scope,
                                     const foundation::SessionDigestKey& privacy_key,
                                     const authority::StandingGrantRecord& standing_grant, std::uint64_t now_ms,
                                     const foundation::ProgramServices* services = nullptr);

// The held call of a broker session's step, after every expired proposal was purged; it stays held.
std::optional<HeldCall> find_pending_proposal(const Broker& broker, std::string_view broker_session_id,
                                              std::uint32_t sequence);

}  // namespace zorvik::broker

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::broker::test_seams {

// Puts `tools` in the broker's place for the calls that start afterwards; answers the table before.
toolkit::ToolTable replace_tools(Broker& broker, toolkit::ToolTable tools);

}  // namespace zorvik::broker::test_seams
#endif
