// Routing of an admitted tool call to its one executor: the arguments each executor receives
// (read with the broker's argument readers, defaults and bounds applied), the arms that run only
// from reviewed preflight facts, the fixed refusals, and the authority material of agents.run,
// jobs.create and the device rotation. Used by the typed call entry after the dispatch's gates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/request_grant.h"
#include "core/authority/standing_grant.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/broker/internal/host_facts.h"
#include "core/broker/records.h"
#include "core/toolkit/host_pin.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::broker {

// Everything an arm may read besides the arguments. Pointers are borrowed for the call.
struct RouteInput {
  const toolkit::HostPin* pin = nullptr;
  const broker::LocalToolInvocation* invocation = nullptr;
  // The broker session's principal.
  std::string tenant_id;
  std::string actor_id;
  std::string device_id;
  // The authority of the call.
  const authority::StandingGrantRecord* standing_grant = nullptr;
  const authority::RequestGrant* request_grant = nullptr;
  // The owner principal and binding generation the request grant was verified under.
  const std::string* request_owner_principal = nullptr;
  const std::string* request_binding_generation = nullptr;
  const std::string* owner_source_text = nullptr;
  std::uint32_t request_use_offset = 0;
  std::uint32_t request_use_base_sequence = 0;
  std::uint64_t now_ms = 0;
  // Prepared by effect admission for the seven undoable file and document tools.
  std::optional<broker::RollbackScopeEnvelope> rollback_scope;
  std::chrono::nanoseconds time_budget{std::chrono::milliseconds(1)};
  // The reviewed facts of an approved material action, as effect admission bound them.
  std::optional<broker::CapturedHostFacts> preflight;
  // Captured before the reservation; the arm that uses them takes them out.
  std::optional<Json> routine_push_facts;
  std::optional<Json> web_fetch_preflight;
  std::optional<Json> app_identity_preflight;
  // The turn's stop; a default token never stops.
  std::stop_token stop;
};

// What agents.run hands its executor: no delegated authority, a refusal it answers without
// running anything, or copies of the call's grants and the owner's words.
struct SubAgentDelegation {
  enum class Kind : std::uint8_t { none, refused, delegated } kind = Kind::none;
  std::optional<Error> refusal;
  std::string tenant_id;
  std::optional<authority::StandingGrantRecord> standing_grant;
  std::optional<authority::RequestGrant> request_grant;
  // With a request grant: the owner principal and binding generation it was verified under, and
  // the uses of it already spent, this call's included as the broker counts them.
  std::optional<std::string> owner_principal;
  std::optional<std::string> binding_generation;
  std::uint32_t request_uses_spent = 0;
  std::optional<std::string> owner_source_text;
};

// A sub-agent's failure text: "code: message" becomes that error, a text without ": " the code
// "subagent_failed" with the whole text.
Error split_subagent_error(std::string_view text);

// One executor call as an arm prepared it. `arguments` holds what the arm read, under the
// arguments' own names, with defaults and bounds applied; a value the arm reads as "none" is
// null. Derived values: "operation" (image tools), "kind" (mail), "useIndex" and "authorized"
// (jobs.create).
struct ExecutorCall {
  std::string_view tool_name;
  std::string_view executor;
  Json arguments = Json::object();
  const broker::CapturedHostFacts* preflight = nullptr;
  // Routine push facts, web fetch preflight or application identity, moved in.
  std::optional<Json> captured;
  const broker::RollbackScopeEnvelope* rollback_scope = nullptr;
  std::chrono::nanoseconds time_budget{0};
  std::optional<SubAgentDelegation> delegation;
  // The whole call, for the executors that take the call's authority (agents.run, the
  // authorized jobs.create).
  const RouteInput* call = nullptr;
  // The turn's stop, for the executors whose work can run long enough to be stopped.
  std::stop_token stop;
};

// An executor receives the host pin first and checks it before it acts.
using Executor = std::function<Result<Json>(const toolkit::HostPin&, const ExecutorCall&)>;

// Looks an executor up by name; none when this build has no such executor.
using ExecutorLookup = std::function<const Executor*(std::string_view executor)>;

// One executor an area registers: the name its tool's arm calls and the function. Each area
// lists its rows in its own tools.cpp; the lookup the broker's entry is given joins the lists.
struct ExecutorRow {
  std::string_view name;
  Result<Json> (*run)(const toolkit::HostPin&, const ExecutorCall&);
};

// The broker's own executors: runtime status, time, toolchains, the reviewed permanent
// deletion and the refused approval of authored tools, the three read-only file tools, the
// vault's four tools and the device rotation, the Git tools built so far and shell.run.
std::span<const ExecutorRow> broker_executors();

// One lookup over the rows of several areas. A name listed twice is a build defect: the process
// says which on standard error and stops.
ExecutorLookup join_executors(std::initializer_list<std::span<const ExecutorRow>> areas);

// The executors of this build, by name; every other executor an arm names answers
// `not_available_in_this_build`.
ExecutorLookup built_in_executors();

// The executors whose subsystem this build does not hold yet, in one list.
std::span<const std::string_view> unbuilt_executors();

using toolkit::not_available_in_this_build;

// What routing leaves: the executor's result for the code after the effect, or a refusal that
// ends the dispatch at once (the device rotation's binding check and its failure).
struct RouteOutcome {
  Result<Json> result;
  bool ends_dispatch = false;
};

// Routes one admitted call. A call that reaches here without what the gates guarantee (a
// catalogue name, a rollback scope, captured facts) is a broker defect: "internal_error", and
// no executor runs.
RouteOutcome route_tool_call(RouteInput& input, const ExecutorLookup& executors = built_in_executors());

// The tool names that have an arm, for checking against the catalogue.
std::span<const std::string_view> routed_tool_names();

// The request-grant use index of a jobs.create call.
using toolkit::request_use_index;

}  // namespace zorvik::broker
