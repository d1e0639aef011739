// The contract between the broker and the areas that own tools: the call an executor receives
// and one tool's spec (its name, the reader of its arguments and its run). Each tool area lists
// its specs in its own tools.cpp; the program joins every area's list once into one table and
// hands it to the broker's entry, which reads each call's arguments once with the tool's reader
// and runs it. Used by the broker, every tool area and the join.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/authority_scope.h"
#include "core/foundation/program_services.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::toolkit {

// The tenant, device and turn an undoable file or document write is bound to.
struct RollbackScopeEnvelope {
  std::string tenant_id;
  std::string device_id;
  std::string turn_id;
  bool operator==(const RollbackScopeEnvelope&) const = default;
};

// The rule for the three scope identifiers, shared by the broker, which scopes an undoable call
// with them, and the undo records, which are bound to them: each holds a character other than
// white space and is at most 512 bytes, else {"invalid_args", ...}. Returned untrimmed.
Result<RollbackScopeEnvelope> rollback_scope_ids(std::string_view tenant_id, std::string_view device_id,
                                                 std::string_view turn_id);

// Who makes the call and under which authority.
struct CallAuthority {
  // The broker session's principal.
  std::string tenant_id;
  std::string actor_id;
  std::string device_id;
  // The call's grants and the owner's words (an `authority::CallGrants`), held here
  // without their type: only the tools that act with the owner's authority (a sub-agent's run,
  // an authorized job) read them, and those areas see the record's definition. Empty without a
  // standing grant.
  std::any grants;
  std::uint32_t request_use_offset = 0;
  std::uint32_t request_use_base_sequence = 0;
  std::uint32_t sequence = 0;
  std::uint64_t now_ms = 0;
};

// The request-grant use index of a call: offset plus the sequence's distance above the base,
// saturating at 4294967295.
std::uint32_t request_use_index(std::uint32_t offset, std::uint32_t base_sequence, std::uint32_t sequence);

// One admitted call as its executor receives it.
struct ToolCall {
  std::string_view tool_name;
  const HostPin* pin = nullptr;
  // What the tool's reader made of the arguments (empty for a tool without a reader).
  std::any arguments;
  const CallAuthority* authority = nullptr;
  // The facts admission bound the call to: the reviewed facts of an approved material action, or
  // what a routine tool's admission captured (the push facts, the fetch endpoint, the launch
  // identity); none when the tool has neither.
  const std::any* facts = nullptr;
  // Prepared by admission for the undoable file and document tools.
  const RollbackScopeEnvelope* rollback_scope = nullptr;
  std::chrono::nanoseconds time_budget{0};
  // The turn's stop; a default token never stops.
  std::stop_token stop;
  // What the composition root made for the process, as the broker was given it; none in a
  // broker made without it.
  const foundation::ProgramServices* services = nullptr;

  template <typename Args>
  const Args* args() const {
    return std::any_cast<Args>(&arguments);
  }
  template <typename Facts>
  const Facts* facts_as() const {
    return facts ? std::any_cast<Facts>(facts) : nullptr;
  }
};

// What a preflight sees of a call before anything is reserved or run.
struct PreflightCall {
  std::string_view tool_name;
  const HostPin* pin = nullptr;
  // The validated arguments as the model sent them.
  const Json* args = nullptr;
  // The broker session's principal and the time of the call (`now_ms`); no grants.
  const CallAuthority* authority = nullptr;
  // The key the call's digests are taken under.
  const foundation::SessionDigestKey* privacy_key = nullptr;
  // The earlier of the session's and the call's expiry.
  std::uint64_t expires_at_ms = 0;
  // The keyed digest of the call's arguments.
  std::string_view args_sha256;
  // The turn's stop, for a capture that reads much; a default token never stops.
  std::stop_token stop;
};

// The facts a material tool's preflight captured: their JSON form, which the call's host facts
// digest is taken over, the owner reviews and a held call keeps, and the typed value the run
// reads (`ToolCall::facts_as`).
struct CapturedFacts {
  Json json;
  std::any value;
};

// What a routine tool's admission check bound the call to before its reservation: the keyed
// digest that becomes the call's host facts digest, the facts its run receives, and a record
// written once the call is reserved (none when the tool has none); a failure of that record
// ends the call before it runs.
struct AdmissionBinding {
  std::string host_facts_sha256;
  std::any facts;
  std::function<Result<void>()> after_reservation;
};

// One tool: its catalogue name, the reader that turns the validated arguments into the area's
// own record (none for a tool without arguments), its run, which checks the host pin first, and
// the hooks its catalogue traits call for.
struct ToolSpec {
  std::string_view name;
  Result<std::any> (*read)(const Json& args) = nullptr;
  Result<Json> (*run)(const ToolCall& call) = nullptr;
  // A failure ends the dispatch at once, with no closing record: the execution stays unresolved
  // for the tool's own reconciliation (the device rotation).
  bool failure_ends_dispatch = false;
  // A material tool: captures the facts the owner reviews and the approval is bound to, before
  // the call is held and again before an approved call runs.
  Result<CapturedFacts> (*capture_material)(const PreflightCall& call) = nullptr;
  // A routine tool with an admission check: runs after the gates and before the reservation; a
  // refusal ends the call with nothing reserved.
  Result<AdmissionBinding> (*admit)(const PreflightCall& call) = nullptr;
  // A check of the host just before a routine effect (the window in front of pointer and
  // keyboard input).
  Result<void> (*before_effect)(const PreflightCall& call) = nullptr;
  // The line the owner's approval card shows of the captured facts (`CapturedFacts::json`), beside
  // the assistant's own words; none when the facts need no such line.
  std::optional<std::string> (*reviewed_facts_text)(const Json& facts) = nullptr;
  // An undoable tool: undoes the effect its output names ("rollbackReference") within the scope
  // the call ran for, when the broker cannot accept the effect after it happened.
  Result<void> (*roll_back)(const Json& output, const RollbackScopeEnvelope& scope) = nullptr;
};

// "internal_error": "<tool> reached its executor without <what>", a call without what the
// broker's gates guarantee.
Error missing_before_run(std::string_view tool_name, std::string_view what);

// {"host_check_failed", "host_check_failed:<sub-code> — <text>. This is a defect ..."}: the host
// itself built the call wrong; a retry of the identical call cannot help.
Error host_defect_error(std::string_view sub_code, std::string_view text);

// "unavailable": "<tool> is not available in this build".
Error not_available_in_this_build(std::string_view tool_name);

// The arguments record of a call, or the broker defect of a call whose reader made another.
template <typename Args>
Result<const Args*> arguments_of(const ToolCall& call) {
  const Args* args = call.args<Args>();
  if (!args) return fail(missing_before_run(call.tool_name, "its arguments"));
  return args;
}

// The joined specs of every area, by name. A name listed twice is a build defect: the join says
// which on standard error and stops the process.
class ToolTable {
 public:
  ToolTable();
  static ToolTable join(std::initializer_list<std::span<const ToolSpec>> areas);
  const ToolSpec* find(std::string_view name) const;
  std::vector<std::string_view> names() const;

 private:
  std::shared_ptr<const std::map<std::string_view, ToolSpec, std::less<>>> specs_;
};

// What the check of a joined table against the catalogue found: entries without a spec that are
// not listed as not built yet, specs without an entry, and names listed as not built that have a
// spec or no entry. Each list is in byte order.
struct TableCheck {
  std::vector<std::string> entries_without_spec;
  std::vector<std::string> specs_without_entry;
  std::vector<std::string> wrongly_not_built;
  bool ok() const { return entries_without_spec.empty() && specs_without_entry.empty() && wrongly_not_built.empty(); }
};
TableCheck check_tool_table(const ToolTable& table, std::span<const std::string_view> catalogue,
                            std::span<const std::string_view> not_built);

// The check's findings as one error naming every tool ("tool_table_mismatch"), or none.
Result<void> tool_table_matches(const ToolTable& table, std::span<const std::string_view> catalogue,
                                std::span<const std::string_view> not_built);

}  // namespace zorvik::toolkit
