/*
 * Carries one agent turn from request to filtered reply: the turn is registered under its id,
 * pinned to a backend, audited, run by the supplied runner and observed for adaptation. The order
 * is a gate: a failed registration, pin or audit returns before the runner is called. Option
 * parsing and result encoding sit at the two ends, turning JSON into options and the engine's
 * result back into JSON. The registry of active turns is shared state, through which a stop
 * reaches the signal handed to the engine.
 */
#include "core/agent/turn_core.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/diagnostic.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/adaptation/turn_observer.h"
#include "core/agent/broker_services.h"
#include "core/agent/runtime_backend.h"
#include "core/engine/active_turns.h"
#include "core/foundation/audit.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/model/vocabulary_filter.h"

namespace zorvik::agent {

namespace {

// Uses the steady clock, so a change of the wall clock during a turn cannot distort the time. Part
// milliseconds are dropped: 1,999 microseconds give 1.
std::uint64_t millis_since(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The user name of the saved account credential, read leniently; none when nothing is saved or
// the store could not be read.
std::optional<std::string> tenant_of_stored_account(const foundation::AccountRead& stored) {
  // Two layers are tested before the double dereference below: the read itself may have failed, or
  // it may have succeeded and found nothing saved.
  if (!stored || !*stored) return std::nullopt;
  return foundation::decode_bearer_credential_entry(**stored).user_name;
}

Result<void> audit_backend_selection(std::string_view turn_id, std::string_view session_id,
                                     const RuntimeBackendSelection& selection, const foundation::AccountRead& stored) {
  foundation::AuditEvent event;
  event.kind = "agent.runtime_backend.selected";
  event.severity = "info";
  event.surface = "agent_runtime";
  event.summary = fmt::format("Pinned turn {} to agent_session", turn_id);
  event.tenantId = tenant_of_stored_account(stored);
  event.details = Json{{"turnId", turn_id},
                       {"sessionId", session_id},
                       {"activeBackend", "agent_session"},
                       {"shadowBackend", selection.shadow ? Json("agent_session") : Json(nullptr)},
                       {"fallbackAllowed", false},
                       {"prePinRoutedToLegacyReason", nullptr}};
  event.appVersion = std::string(kAppVersion);
  return foundation::append_audit_event(std::move(event));
}

}  // namespace

// There are three outcomes: an error, an empty optional for JSON null, and filled options for an
// object. An empty object gives filled options whose fields are all unset.
Result<std::optional<AgentSendOpts>> read_agent_send_opts(const Json& value) {
  if (value.is_null()) return std::optional<AgentSendOpts>{};
  if (!value.is_object()) return fail(tool_error_parse("invalid type: expected a map of turn options"));
  AgentSendOpts opts;
  if (auto it = value.find("timeout_secs"); it != value.end() && !it->is_null()) {
    opts.timeout_secs = ZORVIK_TRY(json_field::u64(value, "timeout_secs"));
  }
  // Pairs each text key with its field, so a new text option needs one more pair. Keys are read in
  // this order and the first one of a wrong type ends the read.
  for (auto [key, slot] :
       {std::pair{"thinking", &opts.thinking}, std::pair{"binary", &opts.binary}, std::pair{"agent_id", &opts.agent_id},
        std::pair{"runtime_backend", &opts.runtime_backend}}) {
    auto text = ZORVIK_TRY(json_field::optional_string(value, key));
    *slot = std::move(text);
  }
  return std::optional<AgentSendOpts>(std::move(opts));
}

OrderedJson turn_result_json(const engine::TurnResult& result) {
  // Starts from an explicit array so that an empty list is written as [] and not as null.
  auto array_of = [](const std::vector<Json>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) out.push_back(OrderedJson(item));
    return out;
  };
  OrderedJson out;
  out["text"] = result.text;
  out["evidence"] = array_of(result.evidence);
  out["run_id"] = json_or_null(result.run_id);
  out["status"] = result.status;
  out["summary"] = json_or_null(result.summary);
  out["session_id"] = result.session_id;
  out["latency_ms"] = result.latency_ms;
  out["media_urls"] = result.media_urls;
  out["runtime_backend"] = result.runtime_backend;
  out["shadow_backend"] = json_or_null(result.shadow_backend);
  out["terminal_state"] = result.terminal_state;
  out["receipts"] = array_of(result.receipts);
  out["steps"] = array_of(result.steps);
  out["notes"] = array_of(result.notes);
  return out;
}

Error stop_turn_by_user(std::string_view turn_id) {
  return tool_error_with_details("cancelled", fmt::format("Stopped by user (turn {}).", turn_id),
                                 Json{{"turn_id", turn_id}, {"reason", "user_stop"}});
}

std::string make_turn_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is written as 0. A reading of
  // 1,700,000,000 seconds gives tx_1700000000000000000.
  return "tx_" + std::to_string(nanos < 0 ? 0 : nanos);
}

SessionTurnRunner session_engine_runner(const broker::Broker& broker) {
  // Built once and shared: copies of the returned function point at the same services, which live
  // as long as the last copy.
  auto services = std::make_shared<const engine::TurnLoopServices>(broker_turn_services(broker));
  return [services](engine::AgentSessionTurn turn) {
    return engine::execute_agent_session_turn(std::move(turn), *services);
  };
}

Result<engine::TurnResult> send_turn_core(TurnRequest request, const SessionTurnRunner& run) {
  const std::string turn_id = request.turn_id ? *request.turn_id : make_turn_id();

  // The sender half goes to the registry, where a stop by turn id can find it; the signal half
  // stays in this frame and is lent to the engine.
  auto channel = engine::StopChannel::make();
  // Read before registration, so the time reported to the observer includes the pin and the audit
  // as well as the engine's work.
  const auto registered_at = std::chrono::steady_clock::now();
  // Held however the core is left, an exception included.
  const std::optional<engine::ActiveTurns::Registration> registration =
      engine::active_turns().enter(turn_id, std::move(channel.sender));
  if (!registration)
    return fail(tool_error_with_details("duplicate_turn_id", "A turn with this id is already active.",
                                        Json{{"turnId", turn_id}}));

  // A stop sent between registration and here is answered before anything is pinned or run.
  if (channel.signal.poll() == engine::StopPoll::stop_requested) return std::unexpected(stop_turn_by_user(turn_id));

  diagnostic_line("agent", fmt::format("agent_send_turn called: session={}, turn={}, {} chars", request.session_id,
                                       turn_id, unicode::count_scalars(request.prompt)));

  const std::optional<std::string> backend_name =
      request.options ? request.options->runtime_backend : std::optional<std::string>{};
  auto selection = ZORVIK_TRY(select_agent_runtime_backend(backend_name));
  diagnostic_line("agent", fmt::format("runtime backend pin: active=agent_session shadow={}",
                                       selection.shadow ? "agent_session" : "none"));

  if (auto pinned = write_runtime_backend_pin(turn_id, request.session_id, selection.shadow, std::nullopt); !pinned)
    return fail(tool_error_with_details("runtime_backend_pin_failed", std::move(pinned.error().message),
                                        Json{{"turnId", turn_id}, {"activeBackend", "agent_session"}}));

  // The turn's one read of the account credential: its tenant goes into the selection's event and
  // the read itself on to admission, which reads the store only when the process holds no
  // credential yet and then takes this answer instead of reading it again moments later.
  auto stored = std::make_shared<const foundation::AccountRead>(foundation::read_account_record());
  // The event is appended before the engine runs, so a failed append stops the turn. The cause's
  // code and message go into the details, since the outer error has its own.
  if (auto audited = audit_backend_selection(turn_id, request.session_id, selection, *stored); !audited)
    return fail(
        tool_error_with_details("runtime_backend_audit_failed",
                                "The runtime backend selection could not be recorded; the turn was not executed.",
                                Json{{"auditErrorKind", audited.error().code},
                                     {"auditErrorMessage", audited.error().message},
                                     {"turnId", turn_id}}));

  engine::AgentSessionTurn turn;
  // Copied and not moved, because the observer reads the prompt again after the run.
  turn.prompt = request.prompt;
  turn.session_id = request.session_id;
  turn.turn_id = turn_id;
  // A pointer into this frame: it is valid while the runner is being called, so a runner must not
  // keep it past its return.
  turn.stop = &channel.signal;
  // The engine refuses a turn that carries a shadow backend; none is ever selected here.
  turn.pin_mismatch = selection.shadow.has_value();
  turn.provenance = std::move(request.provenance);
  turn.sub_agent_run = std::move(request.sub_agent_run);
  turn.seal_before_commit = true;
  turn.account_read = std::move(stored);
  auto result = run(std::move(turn));

  if (!result) {
    // The observer reads the error message before the next line moves the error out. Turns refused
    // before the run are not observed.
    adaptation::observe_turn(request.prompt, result.error().message, millis_since(registered_at), false);
    return fail(std::move(result.error()));
  }
  // Filtering comes before observation and return, so both get the filtered text; a redaction is
  // audited only when something was replaced.
  auto filtered = model::filter_runtime_vocabulary(result->text);
  if (filtered.replacements > 0) model::audit_brand_redaction(turn_id, filtered.replacements);
  result->text = std::move(filtered.text);
  adaptation::observe_turn(request.prompt, result->text, millis_since(registered_at), true);
  return std::move(*result);
}

}  // namespace zorvik::agent
