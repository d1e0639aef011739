#include "core/agent/commands.h"

#include <string>
#include <utility>

#include "base/unicode.h"
#include "core/agent/bootstrap.h"
#include "core/agent/job_turn.h"
#include "core/agent/turn_core.h"
#include "core/jobs/commands.h"
#include "core/jobs/iteration_result.h"

#include "core/engine/active_turns.h"
#include "core/engine/turn_progress.h"
#include "core/foundation/audit.h"
#include "platform/runtime.h"

namespace zorvik::agent {

namespace {

// The argument record of both commands: {"turn_id": text} under the key "args".
std::expected<std::string, OrderedJson> read_turn_id(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_value(call, "args"));
  if (!args.is_object())
    return std::unexpected(foundation::invalid_arg_rejection(call, "args", "invalid type: expected a map"));
  auto id = json_field::string(args, "turn_id");
  if (!id) return std::unexpected(foundation::invalid_arg_rejection(call, "args", id.error().message));
  return std::move(*id);
}

void audit_cancellation(std::string turn_id, bool cancelled, std::size_t remaining) {
  foundation::AuditEvent event;
  event.kind = "agent.turn.cancelled";
  event.severity = "info";
  event.surface = "overlay";
  event.summary =
      cancelled ? "User stopped turn " + turn_id : "Stop request for turn " + turn_id + " (no matching active turn)";
  event.details = Json{{"turn_id", turn_id}, {"cancelled", cancelled}, {"remaining_active", remaining}};
  // Written beside the reply: the front end does not wait for the audit line, and its failure
  // does not change what the owner is told.
  auto task = platform::spawn_blocking("cancel-audit", [event = std::move(event)](std::stop_token) mutable {
    (void)foundation::append_audit_event(std::move(event));
  });
  if (task.valid()) task.detach();
}

// The turn commands' shared arguments, read in the order the commands name them.
struct TurnArgs {
  std::string prompt;
  std::string session_id;
  std::optional<AgentSendOpts> opts;
  std::optional<std::string> turn_id;
};

std::expected<std::optional<AgentSendOpts>, OrderedJson> read_opts(const foundation::CommandRequest& call) {
  const Json* value = nullptr;
  if (call.args.is_object())
    if (auto it = call.args.find("opts"); it != call.args.end()) value = &*it;
  if (value == nullptr) return std::optional<AgentSendOpts>{};
  auto opts = read_agent_send_opts(*value);
  if (!opts) return std::unexpected(foundation::invalid_arg_rejection(call, "opts", opts.error().message));
  return std::move(*opts);
}

// prompt, [ownerMessage,] sessionId, opts, turnId: the first missing or ill-typed one refuses the call.
std::expected<TurnArgs, OrderedJson> read_turn_args(const foundation::CommandRequest& call,
                                                    std::string* owner_message) {
  TurnArgs args;
  args.prompt = ZORVIK_TRY(foundation::arg_string(call, "prompt"));
  if (owner_message != nullptr) {
    auto owner = ZORVIK_TRY(foundation::arg_string(call, "ownerMessage"));
    *owner_message = std::move(owner);
  }
  args.session_id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  args.opts = ZORVIK_TRY(read_opts(call));
  args.turn_id = ZORVIK_TRY(foundation::arg_optional_string(call, "turnId"));
  return args;
}

// What the command answers: the result, or the error object; a value that cannot be written is
// answered with the writer's text as a plain string.
foundation::CommandOutcome turn_outcome(Result<engine::TurnResult> outcome) {
  if (outcome) {
    auto value = turn_result_json(*outcome);
    if (auto written = json_text_strict(value); !written) return std::unexpected(OrderedJson(written.error().message));
    return value;
  }
  return std::unexpected(foundation::command_error_rejection(outcome.error()));
}

foundation::CommandOutcome send_turn(TurnArgs args, std::string source_message, authority::RequestIngress ingress,
                                     const SessionTurnRunner& run) {
  TurnRequest request;
  request.options = std::move(args.opts);
  request.prompt = std::move(args.prompt);
  request.session_id = std::move(args.session_id);
  request.turn_id = std::move(args.turn_id);
  engine::capture_owner_message(request.provenance, std::move(source_message));
  request.provenance.ingress = ingress;
  return turn_outcome(send_turn_core(std::move(request), run));
}

}  // namespace

foundation::CommandOutcome removed_legacy_command_body(const foundation::CommandRequest&) {
  OrderedJson error;
  error["kind"] = "removed";
  error["message"] = "OpenClaw legacy recovery removed; use agent_session";
  return std::unexpected(std::move(error));
}

foundation::CommandOutcome agent_send_turn_body(const foundation::CommandRequest& call) {
  return run_turn_command(call, TurnCommand::desktop, session_engine_runner());
}

foundation::CommandOutcome agent_send_voice_turn_body(const foundation::CommandRequest& call) {
  return run_turn_command(call, TurnCommand::voice, session_engine_runner());
}

foundation::CommandOutcome agent_send_external_turn_body(const foundation::CommandRequest& call) {
  return run_turn_command(call, TurnCommand::external, session_engine_runner());
}

foundation::CommandOutcome agent_cancel_active_body(const foundation::CommandRequest& call) {
  auto id = ZORVIK_TRY(read_turn_id(call));
  return cancel_active_turn_command(id);
}

foundation::CommandOutcome agent_turn_progress_body(const foundation::CommandRequest& call) {
  auto id = ZORVIK_TRY(read_turn_id(call));
  return turn_progress_command(id);
}

foundation::CommandOutcome agent_runtime_status_body(const foundation::CommandRequest&) {
  return runtime_status_reply();
}

foundation::CommandOutcome bootstrap_status_body(const foundation::CommandRequest&) { return bootstrap_status_reply(); }

foundation::CommandOutcome bootstrap_repair_body(const foundation::CommandRequest&) {
  auto repaired = bootstrap_repair();
  if (!repaired) return std::unexpected(OrderedJson(repaired.error().message));
  return OrderedJson(std::move(*repaired));
}

Result<authority::RequestIngress> external_turn_ingress(std::string_view source) {
  const auto trimmed = unicode::trim_white_space(source);
  if (trimmed == "deep_link") return authority::RequestIngress::deep_link;
  if (trimmed == "local_ipc") return authority::RequestIngress::local_ipc;
  return fail(
      tool_error_new("request_ingress_untrusted", "External turns accept only deep_link or local_ipc provenance."));
}

foundation::CommandOutcome run_turn_command(const foundation::CommandRequest& call, TurnCommand which,
                                            const SessionTurnRunner& run) {
  std::string owner_message;
  auto args = ZORVIK_TRY(read_turn_args(call, which == TurnCommand::desktop ? &owner_message : nullptr));
  switch (which) {
    case TurnCommand::desktop:
      return send_turn(std::move(args), std::move(owner_message), authority::RequestIngress::desktop_composer, run);
    case TurnCommand::voice: {
      std::string source = args.prompt;
      return send_turn(std::move(args), std::move(source), authority::RequestIngress::voice, run);
    }
    case TurnCommand::external: {
      auto source = ZORVIK_TRY(foundation::arg_string(call, "source"));
      auto ingress = external_turn_ingress(source);
      if (!ingress) return turn_outcome(std::unexpected(ingress.error()));
      std::string message = args.prompt;
      return send_turn(std::move(args), std::move(message), *ingress, run);
    }
  }
  return std::unexpected(OrderedJson("unknown turn command"));
}

OrderedJson cancel_active_turn_command(std::string_view turn_id) {
  auto outcome = engine::active_turns().cancel(turn_id);
  audit_cancellation(std::string(turn_id), outcome.cancelled, outcome.active_turns);
  OrderedJson reply;
  reply["turn_id"] = turn_id;
  reply["cancelled"] = outcome.cancelled;
  reply["remaining_active"] = outcome.active_turns;
  return reply;
}

OrderedJson turn_progress_command(std::string_view turn_id) {
  auto progress = engine::session_progress_snapshot(turn_id);
  if (!progress) return OrderedJson(nullptr);
  return engine::turn_progress_json(*progress);
}

foundation::CommandOutcome jobs_run_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", jobs::read_run_args));
  auto result = start_and_drive_job(args.job_id, args.max_turns);
  if (!result) return std::unexpected(foundation::command_error_rejection(result.error()));
  return jobs::iteration_result_to_json(*result);
}

OrderedJson runtime_status_reply() {
  OrderedJson reply;
  reply["backend"] = "agent_session";
  reply["message"] = "AgentSession-only runtime ready";
  reply["ready"] = true;
  return reply;
}

}  // namespace zorvik::agent
