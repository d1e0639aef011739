#include "core/agent/commands.h"

#include <array>
#include <string>

#include "core/engine/active_turns.h"
#include "core/engine/turn_progress.h"
#include "core/foundation/audit.h"
#include "platform/runtime.h"

namespace zorvik::agent {

namespace {

// The argument record of both commands: {"turn_id": text} under the key "args".
std::expected<std::string, OrderedJson> read_turn_id(const CommandRequest& call) {
  auto args = arg_value(call, "args");
  if (!args) return std::unexpected(args.error());
  if (!args->is_object()) return std::unexpected(invalid_arg_rejection(call, "args", "invalid type: expected a map"));
  auto id = json_field::string(*args, "turn_id");
  if (!id) return std::unexpected(invalid_arg_rejection(call, "args", id.error().message));
  return std::move(*id);
}

void audit_cancellation(std::string turn_id, bool cancelled, std::size_t remaining) {
  audit::AuditEvent event;
  event.kind = "agent.turn.cancelled";
  event.severity = "info";
  event.surface = "overlay";
  event.summary = cancelled ? "User stopped turn " + turn_id
                            : "Stop request for turn " + turn_id + " (no matching active turn)";
  event.details = Json{{"turn_id", turn_id}, {"cancelled", cancelled}, {"remaining_active", remaining}};
  // Written beside the reply: the front end does not wait for the audit line, and its failure
  // does not change what the owner is told.
  auto task = runtime::spawn_blocking("cancel-audit", [event = std::move(event)](std::stop_token) mutable {
    (void)audit::append_audit_event(std::move(event));
  });
  if (task.valid()) task.detach();
}

const std::array<CommandRow, 3> kRows = {{
    {"agent_cancel_active",
     [](const CommandRequest& call) -> CommandOutcome {
       auto id = read_turn_id(call);
       if (!id) return std::unexpected(id.error());
       return cancel_active_turn_command(*id);
     }},
    {"agent_turn_progress",
     [](const CommandRequest& call) -> CommandOutcome {
       auto id = read_turn_id(call);
       if (!id) return std::unexpected(id.error());
       return turn_progress_command(*id);
     }},
    {"agent_runtime_status", [](const CommandRequest&) -> CommandOutcome { return runtime_status_reply(); }},
}};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

OrderedJson cancel_active_turn_command(std::string_view turn_id) {
  auto outcome = engine::cancel_active_turn(turn_id);
  // A runtime child would be stopped here; the in-process engine never records one.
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

OrderedJson runtime_status_reply() {
  OrderedJson reply;
  reply["backend"] = "agent_session";
  reply["message"] = "AgentSession-only runtime ready";
  reply["ready"] = true;
  return reply;
}

}  // namespace zorvik::agent
