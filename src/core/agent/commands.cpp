#include "core/agent/commands.h"

#include <string>
#include <utility>

#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/agent/bootstrap.h"
#include "core/agent/job_turn.h"
#include "core/agent/turn_core.h"
#include "core/chats/chat_store.h"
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
  std::optional<std::string> chat_id;  // the saved chat the request was asked in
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

// prompt, [ownerMessage,] sessionId, opts, turnId, chatId: the first missing or ill-typed one refuses
// the call.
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
  args.chat_id = ZORVIK_TRY(foundation::arg_optional_string(call, "chatId"));
  return args;
}

// A turn refused because the saved sign-in is missing or its token was refused: the owner's
// words say where the conversation's window signs in again.
constexpr std::string_view kSignInAgainRoad =
    " To sign in again, open Settings (the gear button) \u25b8 Account and plan and press \u201cSign out\u201d.";

Error with_sign_in_road(Error error) {
  if (!error.details || !error.details->is_object()) return error;
  Json& details = *error.details;
  const auto cause = details.find("accountCause");
  const auto owner = details.find("ownerText");
  if (cause == details.end() || owner == details.end() || !owner->is_string()) return error;
  if (*cause == "token_refused" || *cause == "not_signed_in")
    *owner = owner->get<std::string>() + std::string(kSignInAgainRoad);
  return error;
}

// What the command answers: the result, or the error object; a value that cannot be written is
// answered with the writer's text as a plain string.
foundation::CommandOutcome turn_outcome(Result<engine::TurnResult> outcome) {
  if (outcome) {
    auto value = turn_result_json(*outcome);
    if (auto written = json_text_strict(value); !written) return std::unexpected(OrderedJson(written.error().message));
    return value;
  }
  return std::unexpected(foundation::command_error_rejection(with_sign_in_road(std::move(outcome.error()))));
}

// The turn's request and its ending are written to its chat here rather than by the page that
// asked: that page lives in a web process that can end in the middle of a turn, and the page
// loaded in its place shows the chat as the file holds it. A chat that cannot be written is
// reported and leaves the turn as it is.
bool save_in_chat(const std::string& chat_id, std::vector<chats::ChatMessage> messages) {
  auto saved = chats::append_chat_messages(chat_id, std::move(messages));
  if (!saved) diagnostic_line("agent", "a turn could not be saved in its chat: " + saved.error().message);
  return saved.has_value();
}

chats::ChatMessage request_message(const std::string& text, authority::RequestIngress ingress) {
  chats::ChatMessage message{"user", text, chats::now_iso8601(), {}, {}, {}, {}, {}};
  if (ingress == authority::RequestIngress::deep_link || ingress == authority::RequestIngress::local_ipc) {
    message.role = "external";
    message.source = ingress == authority::RequestIngress::deep_link ? "deep_link" : "local_ipc";
  }
  return message;
}

// The answer with what the turn did (its terminal state, receipts, steps and notes), or the reason
// it failed in the words the conversation shows it with.
chats::ChatMessage ending_message(const foundation::CommandOutcome& outcome, authority::RequestIngress ingress) {
  chats::ChatMessage message{"assistant", "", chats::now_iso8601(), {}, {}, {}, {}, {}};
  if (!outcome) {
    const OrderedJson& error = outcome.error();
    std::string reason = error.is_string() ? error.get<std::string>() : std::string("unknown error");
    if (error.is_object()) {
      if (auto it = error.find("message"); it != error.end() && it->is_string()) reason = it->get<std::string>();
      // The owner's version of the reason, when the failure carries one, as the page shows it.
      if (auto debug = error.find("debug"); debug != error.end() && debug->is_object())
        if (auto owner = debug->find("ownerText"); owner != debug->end() && owner->is_string())
          reason = owner->get<std::string>();
    }
    const bool external =
        ingress == authority::RequestIngress::deep_link || ingress == authority::RequestIngress::local_ipc;
    message.text = (external ? "Not handed to the assistant: " : "The assistant could not answer: ") + reason;
    message.terminalState = "failed";
    return message;
  }
  const Json value = Json(*outcome);
  if (auto text = value.find("text"); text != value.end() && text->is_string()) message.text = text->get<std::string>();
  if (auto state = value.find("terminal_state"); state != value.end() && state->is_string())
    message.terminalState = state->get<std::string>();
  for (auto [key, into] : {std::pair{"receipts", &message.receipts}, std::pair{"steps", &message.steps},
                           std::pair{"notes", &message.notes}})
    if (auto list = value.find(key); list != value.end() && list->is_array()) *into = *list;
  return message;
}

// The turns of a call run under the broker handed in with it.
std::expected<SessionTurnRunner, OrderedJson> call_turn_runner(const foundation::CommandRequest& call) {
  if (const broker::Broker* broker = broker::broker_of(call.services)) return session_engine_runner(*broker);
  return std::unexpected(foundation::command_error_rejection(
      tool_error_new("unavailable", std::string(call.name) + " is not available in this process")));
}

foundation::CommandOutcome send_turn(TurnArgs args, std::string source_message, authority::RequestIngress ingress,
                                     const SessionTurnRunner& run) {
  std::optional<std::string> chat_id = std::move(args.chat_id);
  // The request is in the chat before the turn starts; a chat it cannot be kept in is not named
  // to the turn either, so that no job reports to it.
  if (chat_id && !save_in_chat(*chat_id, {request_message(source_message, ingress)})) chat_id.reset();
  TurnRequest request;
  request.options = std::move(args.opts);
  request.prompt = std::move(args.prompt);
  request.session_id = std::move(args.session_id);
  request.turn_id = std::move(args.turn_id);
  engine::capture_owner_message(request.provenance, std::move(source_message));
  request.provenance.ingress = ingress;
  request.provenance.chat_id = chat_id;
  auto outcome = turn_outcome(send_turn_core(std::move(request), run));
  if (chat_id) save_in_chat(*chat_id, {ending_message(outcome, ingress)});
  return outcome;
}

}  // namespace

foundation::CommandOutcome removed_legacy_command_body(const foundation::CommandRequest&) {
  OrderedJson error;
  error["kind"] = "removed";
  error["message"] = "OpenClaw legacy recovery removed; use agent_session";
  return std::unexpected(std::move(error));
}

foundation::CommandOutcome agent_send_turn_body(const foundation::CommandRequest& call) {
  return run_turn_command(call, TurnCommand::desktop, ZORVIK_TRY(call_turn_runner(call)));
}

foundation::CommandOutcome agent_send_voice_turn_body(const foundation::CommandRequest& call) {
  return run_turn_command(call, TurnCommand::voice, ZORVIK_TRY(call_turn_runner(call)));
}

foundation::CommandOutcome agent_send_external_turn_body(const foundation::CommandRequest& call) {
  return run_turn_command(call, TurnCommand::external, ZORVIK_TRY(call_turn_runner(call)));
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
  auto result = start_and_drive_job(args.job_id, args.max_turns, ZORVIK_TRY(call_turn_runner(call)));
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
